// The sign-in window: builds its fields, signs in through the back end, stores the account on
// success, and keeps the typed password no longer than the attempt needs it.
#include "platforms/fltk-ui/SignOn.hpp"

#include <exception>
#include <typeinfo>

#include <FL/Fl.H>
#include <FL/fl_ask.H>
#include <boost/property_tree/ptree.hpp>

#include "backend/Exception.hpp"
#include "backend/Log.hpp"
#include "backend/Vantrell/Backend.hpp"
#include "backend/Vantrell/Configuration.hpp"
#include "backend/Vantrell/Installation.hpp"
#include "backend/Vantrell/Strings.hpp"
#include "platforms/fltk-ui/Beep.hpp"
#include "platforms/fltk-ui/OpenUri.hpp"

namespace {

// Overwrites the characters in place; the writes go through a volatile pointer so that the
// compiler cannot drop them as dead stores.
void wipe(std::string& secret) {
  volatile char* p = &secret[0];
  for (std::size_t i = 0; i < secret.size(); ++i) p[i] = '\0';
  secret.clear();
}

}  // namespace

SignOn::SignOn()
    : UI_Window(0, 0, 375, 125, Language::SSignInTitle()),
      email(95, 15, 255, 25, "E-Mail:"),
      password(95, 45, 255, 25, "Password:"),
      login(290, 85, 60, 25, Language::SSignIn()),
      cancel(220, 85, 60, 25, Language::SCancel()),
      // Up to the Cancel button beside it, so that the longest failure text fits whole: the
      // box's redraw cuts whatever runs past its edge.
      message(20, 75, 195, 25, ""),
      forgotPassword(20, 90, 180, 25, Language::SForgotPassword()) {
  end();
  login.callback(_cb_login, this);
  cancel.callback(UI_Window::_cb_hide, this);

  message.labelcolor(FL_RED);
  message.labelsize(12);
  message.align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
  message.box(FL_NO_BOX);

  forgotPassword.callback(_cb_forgotPassword, this);
  forgotPassword.labelcolor(FL_BLUE);
  forgotPassword.labelsize(12);
  forgotPassword.align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
  forgotPassword.box(FL_NO_BOX);
  // The shadow label's number, never registered, so the text is drawn plain like a link.
  forgotPassword.labeltype(static_cast<Fl_Labeltype>(2));

  const boost::property_tree::ptree config = Vantrell::Configuration::Get();
  email.value(config.get<std::string>("account.email", "").c_str());
  if (email.size() == 0)
    email.take_focus();
  else
    password.take_focus();
  screen_center();
}

SignOn::~SignOn() { forget_password(); }

void SignOn::hide() {
  forget_password();
  UI_Window::hide();
}

void SignOn::forget_password() {
  const int length = password.size();
  if (length > 0) {
    // The input keeps the text it replaces for undo: the second pass leaves only zeros there.
    const std::string zeros(static_cast<std::size_t>(length), '\0');
    password.replace(0, length, zeros.data(), length);
    password.replace(0, length, zeros.data(), length);
  }
  password.value("");
}

void SignOn::cb_login(Fl_Widget*) {
  cancel.hide();
  login.deactivate();
  message.label("");
  update();

  std::string secret;
  try {
    const std::string username = email.value();
    secret.assign(password.value(), static_cast<std::size_t>(password.size()));
    Vantrell::Backend::Instance().Login(username, secret);
    wipe(secret);
    hide();
    boost::property_tree::ptree config = Vantrell::Configuration::Get();
    config.put("account.email", username);
    config.put("account.api_token", Vantrell::Backend::Instance().APIToken());
    Vantrell::Configuration::SetLocal(config);
  } catch (const Exception::UnauthorizedError&) {
    wipe(secret);
    show_error("Incorrect email or password");
  } catch (const Exception::Base&) {
    wipe(secret);
    show_error("Unknown Error, try again later");
  } catch (const std::exception& ex) {
    // A reply that is not JSON, or a settings file that cannot be written. The record names
    // the failure's type only: its text may quote what was sent.
    wipe(secret);
    other_failure(typeid(ex).name());
  } catch (...) {
    wipe(secret);
    other_failure("unknown failure");
  }
}

void SignOn::other_failure(const char* what) {
  if (shown()) {
    LOG_ERROR("Sign-in failed: " << what);
    show_error("Unknown Error, try again later");
    return;
  }
  // The window closes only once the back end has signed in: the user is signed in, and only
  // the settings file missed the account, which the next sign-in stores again.
  LOG_ERROR("Signed in, but the account could not be stored: " << what);
}

void SignOn::show_error(std::string error) {
  message.copy_label(error.c_str());
  cancel.show();
  login.activate();
  forgotPassword.show();
  FLTK::beep(FL_BEEP_PASSWORD);
}

void SignOn::cb_forgotPassword(Fl_Widget*) {
  Vantrell::Installation installation;
  std::string error;
  if (!Vantrell::LoadInstallation(installation, error)) {
    LOG_ERROR("No password-reset page: " << error);
  } else {
    std::string site = installation.website;
    if (!site.empty() && site.back() == '/') site.pop_back();
    FLTK::open_web_page(site + "/forgot_password", "password-reset page", true);
  }
  hide();
}

void SignOn::_cb_forgotPassword(Fl_Widget* widget, void* data) {
  static_cast<SignOn*>(data)->cb_forgotPassword(widget);
}

void SignOn::_cb_login(Fl_Widget* widget, void* data) {
  static_cast<SignOn*>(data)->cb_login(widget);
}
