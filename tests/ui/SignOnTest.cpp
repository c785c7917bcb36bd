// The sign-in window on the desktop with the real back end and the fake API server: its
// layout and focus, failures shown in red with the password bell, success stored in the
// settings file, the password-reset page, and the password kept no longer than needed.
#include <atomic>
#include <mutex>

#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Input.H>
#include <boost/property_tree/ptree.hpp>

#include "backend/Vantrell/Configuration.hpp"
#include "platforms/fltk-ui/SignOn.hpp"
#include "tests/ui/BackendFixture.hpp"

namespace {

using Reply = Testing::FakeApiServer::Reply;

// The window's children in their member order.
enum Child { kEmail, kPassword, kLogin, kCancel, kMessage, kForgot };

// Built on BackendTest, this fixture adds helpers that read SignOn's widgets on the main thread
// through OnMainValue, so they can be called from the driver thread while the window's modal loop
// runs.
class SignOnWindow : public uitest::BackendTest {
 protected:
  // The index relies on the Child enum matching the window's child order. A new or reordered child
  // in SignOn shifts every lookup.
  Fl_Widget* Part(SignOn& window, Child which) { return window.child(which); }
  // The cast to Fl_Input holds only for kEmail and kPassword.
  std::string Value(SignOn& window, Child which) {
    return uitest::OnMainValue<std::string>([&] {
      return std::string(static_cast<Fl_Input*>(Part(window, which))->value());
    });
  }
  // An unset label reads as the empty string.
  std::string Message(SignOn& window) {
    return uitest::OnMainValue<std::string>([&] {
      const char* label = Part(window, kMessage)->label();
      return std::string(label ? label : "");
    });
  }
  // Clicks the middle of a child widget, as placed by the window's layout.
  void ClickOn(const uitest::WindowInfo& info, SignOn& window, Child which) {
    // The geometry is read on the main thread, and the click comes afterwards from the calling
    // thread. Child coordinates are relative to the window, so the window's root position is
    // added.
    int x = 0, y = 0, w = 0, h = 0;
    uitest::OnMain([&] {
      Fl_Widget* part = Part(window, which);
      x = part->x(), y = part->y(), w = part->w(), h = part->h();
    });
    uitest::Click(info.x + x + w / 2, info.y + y + h / 2);
  }
  uitest::WindowInfo Shown() {
    const uitest::WindowInfo info = observer->WaitFor("Sign in to Vantrell");
    // The window must be active before typing, or xdotool's keys would go to another window.
    EXPECT_TRUE(TestX::WaitUntil([&] { return observer->ActiveWindow() == info.id; }));
    return info;
  }
  void StoreEmail(const std::string& email) {
    boost::property_tree::ptree config;
    // In this test binary, Configuration::SetLocal writes the tests' settings file, and it throws
    // if no settings folder has been chosen.
    config.put("account.email", email);
    Vantrell::Configuration::SetLocal(config);
  }
};

TEST_F(SignOnWindow, LayoutTitleAndFocusWithoutAStoredAddress) {
  StartSignedOut();
  SignOn window;
  EXPECT_EQ(375, window.w());
  EXPECT_EQ(125, window.h());
  EXPECT_STREQ("Sign in to Vantrell", window.label());
  // With no stored address, the focus starts in the e-mail field.
  EXPECT_EQ(Part(window, kEmail), Fl::focus());
  struct Expected {
    Child child;
    int x, y, w, h;
    const char* label;
  };
  // Each row gives a child, its x, y, width, height and expected label. An unset label is compared
  // as the empty string.
  const Expected parts[] = {
      {kEmail, 95, 15, 255, 25, "E-Mail:"},     {kPassword, 95, 45, 255, 25, "Password:"},
      {kLogin, 290, 85, 60, 25, "Sign in"},     {kCancel, 220, 85, 60, 25, "Cancel"},
      {kMessage, 20, 75, 195, 25, ""},          {kForgot, 20, 90, 180, 25, "Forgot Password?"},
  };
  for (const Expected& e : parts) {
    const Fl_Widget* part = Part(window, e.child);
    // Failures inside the loop name the child by its label.
    SCOPED_TRACE(e.label);
    EXPECT_EQ(e.x, part->x());
    EXPECT_EQ(e.y, part->y());
    EXPECT_EQ(e.w, part->w());
    EXPECT_EQ(e.h, part->h());
    EXPECT_STREQ(e.label, part->label() ? part->label() : "");
  }
  EXPECT_EQ(FL_RED, Part(window, kMessage)->labelcolor());
  EXPECT_EQ(FL_BLUE, Part(window, kForgot)->labelcolor());
  EXPECT_EQ(FL_NO_BOX, Part(window, kForgot)->box());

  // From outside: centred, and what the user types lands in the e-mail field.
  uitest::DriveModal(window, [&] { return window.showModal(); }, [&] {
    const uitest::WindowInfo info = Shown();
    // Worked numbers: (1280 - 375) / 2 = 452 and (1024 - 125) / 2 = 449.
    EXPECT_EQ((1280 - 375) / 2, info.x);
    EXPECT_EQ((1024 - 125) / 2, info.y);
    EXPECT_TRUE(observer->WaitAbove(info.id));
    // The text holds a space, an '@' and an '&', and each must reach the field unchanged.
    uitest::TypeText("a @b R&D");
    EXPECT_TRUE(TestX::WaitUntil([&] { return Value(window, kEmail) == "a @b R&D"; }));
    ClickOn(info, window, kCancel);
    EXPECT_TRUE(observer->WaitGone("Sign in to Vantrell"));
  });
  // Cancel leaves the back end signed out.
  EXPECT_FALSE(Back().LoggedIn());
}

TEST_F(SignOnWindow, AStoredAddressIsPrefilledAndThePasswordHasTheFocus) {
  StoreEmail("@alice");
  StartSignedOut();
  SignOn window;
  // The stored address fills the e-mail field at construction, which moves the first focus to the
  // password.
  EXPECT_STREQ("@alice", static_cast<Fl_Input*>(Part(window, kEmail))->value());
  EXPECT_EQ(Part(window, kPassword), Fl::focus());
  uitest::DriveModal(window, [&] { return window.showModal(); }, [&] {
    const uitest::WindowInfo info = Shown();
    uitest::TypeText("typed");
    EXPECT_TRUE(TestX::WaitUntil([&] { return Value(window, kPassword) == "typed"; }));
    // Closing from the title bar, rather than with Cancel, must also clear the password.
    observer->CloseFromTitleBar(info.id);
    EXPECT_TRUE(observer->WaitGone("Sign in to Vantrell"));
  });
  // Closed without signing in: the password is gone from the field, nothing was stored.
  EXPECT_STREQ("", static_cast<Fl_Input*>(Part(window, kPassword))->value());
  // get_optional is empty when no api_token key exists at all.
  EXPECT_FALSE(uitest::StoredSettings().get_optional<std::string>("api_token"));
}

TEST_F(SignOnWindow, WrongPasswordThenASecondAttemptThatSucceeds) {
  StartSignedOut();
  // The captured output is searched at the end for both passwords.
  testing::internal::CaptureStdout();
  // What the window shows while the second attempt's request is at the server.
  std::atomic<bool> seen{false};
  std::string messageDuringCall;
  bool cancelHiddenDuringCall = false, loginInactiveDuringCall = false;
  SignOn window;
  int attempts = 0;
  // The observer is called for each request the fake server receives. It counts only /api/v1/auth
  // requests and records the widgets at the second one, while that sign-in call is in progress.
  server->SetObserver([&](const Testing::FakeApiServer::Request& request) {
    if (request.path != "/api/v1/auth" || ++attempts != 2) return;
    // The main thread is blocked in the sign-in call: the widgets hold still.
    const char* label = Part(window, kMessage)->label();
    messageDuringCall = label ? label : "";
    cancelHiddenDuringCall = !Part(window, kCancel)->visible();
    loginInactiveDuringCall = !Part(window, kLogin)->active();
    seen = true;
  });

  uitest::DriveModal(window, [&] { return window.showModal(); }, [&] {
    const uitest::WindowInfo info = Shown();
    // Whatever bells are already queued are drained, so the count that follows sees only this
    // attempt's bell.
    observer->Bells();  // whatever rang before
    uitest::TypeText("demo@example.org");
    // Tab moves the focus from the e-mail field to the password.
    uitest::Key("Tab");
    uitest::TypeText("wrong-secret-123");
    ClickOn(info, window, kLogin);
    ASSERT_TRUE(TestX::WaitUntil([&] { return Message(window) == "Incorrect email or password"; }));
    // Bells(1) waits for at least one bell and returns all that were drained. The exact comparison
    // means exactly one bell, named vantrell.hand.
    EXPECT_EQ((std::vector<std::string>{"vantrell.hand"}), observer->Bells(1));
    EXPECT_TRUE(uitest::OnMainValue<bool>([&] {
      return Part(window, kCancel)->visible() && Part(window, kLogin)->active() &&
             Part(window, kForgot)->visible() && window.shown();
    }));
    // Both fields stay as typed.
    EXPECT_EQ("demo@example.org", Value(window, kEmail));
    EXPECT_EQ("wrong-secret-123", Value(window, kPassword));
    EXPECT_FALSE(Back().LoggedIn());
    EXPECT_FALSE(uitest::StoredSettings().get_optional<std::string>("api_token"));

    // The second attempt, with the right password.
    ClickOn(info, window, kPassword);
    // Select-all makes the typed text replace the wrong password rather than add to it. The value
    // check below confirms this.
    uitest::Key("ctrl+a");
    uitest::TypeText("demo-password");
    EXPECT_TRUE(TestX::WaitUntil([&] { return Value(window, kPassword) == "demo-password"; }));
    ClickOn(info, window, kLogin);
    EXPECT_TRUE(observer->WaitGone("Sign in to Vantrell"));
  });
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(seen);
  // During the call, the message is cleared, Cancel is hidden and Sign in is inactive. After a
  // failure they return, as checked earlier.
  EXPECT_EQ("", messageDuringCall);
  EXPECT_TRUE(cancelHiddenDuringCall);
  EXPECT_TRUE(loginInactiveDuringCall);
  EXPECT_TRUE(Back().LoggedIn());

  // The settings file holds the address as typed and the token sealed.
  const boost::property_tree::ptree stored = uitest::StoredSettings();
  // The address is stored under a top-level "email" key.
  EXPECT_EQ("demo@example.org", stored.get<std::string>("email", ""));
  const std::string token = stored.get<std::string>("api_token", "");
  // The token is stored sealed. Unsealing it with the tests' protection key gives back the fake
  // server's token.
  EXPECT_TRUE(uitest::IsSealed(token)) << token;
  EXPECT_EQ(std::optional<std::string>("usertoken1"), uitest::Unseal(token));

  // No trace of either password: not in the log, not in the field.
  EXPECT_EQ(std::string::npos, log.find("wrong-secret-123"));
  // Neither the failed password nor the accepted one may appear in anything printed during the
  // run.
  EXPECT_EQ(std::string::npos, log.find("demo-password"));
  EXPECT_STREQ("", static_cast<Fl_Input*>(Part(window, kPassword))->value());

  // A later window prefills the stored address.
  SignOn later;
  // A new window reads the address stored by the successful sign-in.
  EXPECT_STREQ("demo@example.org", static_cast<Fl_Input*>(later.child(kEmail))->value());
}

// Each case queues one scripted /auth reply on the fake server and then runs a fresh window
// through a sign-in that must fail with the general message.
TEST_F(SignOnWindow, FailuresOtherThanAWrongPasswordAllShowTheUnknownError) {
  struct Case {
    const char* name;
    std::function<void(Testing::FakeApiServer&)> script;
  };
  Reply dropped;
  dropped.body = "{\"api_token\":\"usertoken1\"}";
  // The body carries a valid token, but the connection closes before the reply is complete, so
  // even a partial success must not sign anyone in.
  dropped.close_mid_reply = true;
  const Case cases[] = {
      {"connection dropped mid-reply", [&](Testing::FakeApiServer& s) { s.Enqueue("/auth", dropped); }},
      {"rejected request", [](Testing::FakeApiServer& s) {
         Reply r;
         r.status = 400;
         r.body = "{\"error\":\"bad\"}";
         s.Enqueue("/auth", r);
       }},
      // A success whose body is no JSON: not one of the program's own failures.
      {"reply that is no JSON", [](Testing::FakeApiServer& s) {
         Reply r;
         r.body = "<html>maintenance</html>";
         r.content_type = "text/html";
         s.Enqueue("/auth", r);
       }},
  };
  StartSignedOut();
  // The stored address fills the e-mail field, so typing goes straight to the password.
  StoreEmail("demo@example.org");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is queued before the window for this case is built. The server then answers the
    // next /auth request with it.
    c.script(*server);
    SignOn window;
    uitest::DriveModal(window, [&] { return window.showModal(); }, [&] {
      const uitest::WindowInfo info = Shown();
      observer->Bells();
      uitest::TypeText("demo-password");
      ClickOn(info, window, kLogin);
      EXPECT_TRUE(TestX::WaitUntil(
          [&] { return Message(window) == "Unknown Error, try again later"; }));
      EXPECT_EQ((std::vector<std::string>{"vantrell.hand"}), observer->Bells(1));
      EXPECT_TRUE(uitest::OnMainValue<bool>(
          [&] { return Part(window, kCancel)->visible() && Part(window, kLogin)->active(); }));
      ClickOn(info, window, kCancel);
      EXPECT_TRUE(observer->WaitGone("Sign in to Vantrell"));
    });
    EXPECT_FALSE(Back().LoggedIn());
    // No failing case may leave a token in the settings file.
    EXPECT_FALSE(uitest::StoredSettings().get_optional<std::string>("api_token"));
  }
}

TEST_F(SignOnWindow, ServerNotReachable) {
  StartSignedOut();
  // Destroying the fake server closes its listening port, so the sign-in request cannot connect.
  server.reset();  // nothing listens on its port any more
  SignOn window;
  uitest::DriveModal(window, [&] { return window.showModal(); }, [&] {
    const uitest::WindowInfo info = Shown();
    uitest::TypeText("demo@example.org");
    uitest::Key("Tab");
    uitest::TypeText("demo-password");
    ClickOn(info, window, kLogin);
    EXPECT_TRUE(TestX::WaitUntil(
        [&] { return Message(window) == "Unknown Error, try again later"; }));
    ClickOn(info, window, kCancel);
    EXPECT_TRUE(observer->WaitGone("Sign in to Vantrell"));
  });
  EXPECT_FALSE(Back().LoggedIn());
}

TEST_F(SignOnWindow, ForgotPasswordOpensTheSecureResetPageOnly) {
  struct Case {
    const char* website;
    std::vector<std::string> opened;
  };
  // Both forms of the website, with and without the trailing slash, must give exactly one URL with
  // a single slash before forgot_password.
  const Case cases[] = {
      {"https://vantrell.example/", {"https://vantrell.example/forgot_password"}},
      {"https://vantrell.example", {"https://vantrell.example/forgot_password"}},
      // Not a secure address: an Error record, and nothing is opened.
      {"http://vantrell.example", {}},
      {"file:///etc", {}},
  };
  StartSignedOut();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.website);
    // Each case rewrites the installation with its own website before a new window is built.
    uitest::WriteInstallation(folder.path, "http://127.0.0.1:1/api/v1", c.website);
    // Removing the record file makes Opened() see only what this case opens.
    uitest::Desktop::Get().ClearOpened();
    SignOn window;
    testing::internal::CaptureStdout();
    uitest::DriveModal(window, [&] { return window.showModal(); }, [&] {
      const uitest::WindowInfo info = Shown();
      ClickOn(info, window, kForgot);
      // The window closes after the link is clicked, whether or not a page was opened.
      EXPECT_TRUE(observer->WaitGone("Sign in to Vantrell"));
    });
    const std::string log = testing::internal::GetCapturedStdout();
    if (!c.opened.empty()) {
      // The wait polls the recording xdg-open's file until it has a line. A refused address must
      // leave an [ERROR] record instead.
      EXPECT_TRUE(TestX::WaitUntil([&] { return !uitest::Desktop::Get().Opened().empty(); }));
    } else {
      EXPECT_NE(std::string::npos, log.find("[ERROR]")) << log;
    }
    // Exact equality also rules out the handler being called twice.
    EXPECT_EQ(c.opened, uitest::Desktop::Get().Opened());
    EXPECT_FALSE(Back().LoggedIn());
    EXPECT_FALSE(uitest::StoredSettings().get_optional<std::string>("api_token"));
  }
}

}  // namespace

namespace {

TEST_F(SignOnWindow, ASuccessWithAnEmptyTokenStoresItAndNobodyIsSignedIn) {
  StartSignedOut();
  Reply empty;
  empty.body = "{\"api_token\":\"\"}";
  // The reply is a success whose token is the empty string.
  server->Enqueue("/auth", empty);
  SignOn window;
  uitest::DriveModal(window, [&] { return window.showModal(); }, [&] {
    const uitest::WindowInfo info = Shown();
    uitest::TypeText("demo@example.org");
    uitest::Key("Tab");
    uitest::TypeText("demo-password");
    // ClickWidget does the same as the fixture's ClickOn: it reads the widget's middle on the main
    // thread, then clicks there.
    uitest::ClickWidget(info, window.child(kLogin));
    EXPECT_TRUE(observer->WaitGone("Sign in to Vantrell"));
  });
  // An empty token does not count as signed in.
  EXPECT_FALSE(Back().LoggedIn());
  const boost::property_tree::ptree stored = uitest::StoredSettings();
  EXPECT_EQ("demo@example.org", stored.get<std::string>("email", ""));
  // A missing key reads as "absent", not as the empty string that the first check below accepts.
  const std::string token = stored.get<std::string>("api_token", "absent");
  // Stored as the server gave it: empty, in the clear or sealed.
  EXPECT_TRUE(token.empty() || uitest::Unseal(token) == std::optional<std::string>("")) << token;
}

}  // namespace
