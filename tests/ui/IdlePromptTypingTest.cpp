// The idle prompt opens because input came back, most often because the user is typing in
// another window: those keys stay with that window, so they neither change the prompt's check
// box nor press its buttons; a click on the prompt still answers it.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <FL/Fl_Check_Button.H>

#include "platforms/fltk-ui/IdlePrompt.hpp"
#include "tests/ui/UiTestSupport.hpp"

namespace {

using namespace std::chrono_literals;

enum Child { kMessage, kNotes, kRemove, kPause, kCont };

const char* const kTitle = "Vantrell Idle Confirmation";

// Types a line again and again on a thread of its own until stopped (at the latest when it
// goes out of scope).
struct Typist {
  Typist()
      : thread([this] {
          while (typing) {
            uitest::RunProgram({"xdotool", "type", "--delay", "8", "--", "so it goes \n"});
            ++typed;
          }
        }) {}
  ~Typist() { Stop(); }
  void Stop() {
    typing = false;
    if (thread.joinable()) thread.join();
  }
  std::atomic<bool> typing{true};
  std::atomic<int> typed{0};
  std::thread thread;
};

TEST(IdlePromptTyping, KeysTypedWhileItOpensStayWithTheWindowTypedInAndAClickStillAnswers) {
  uitest::Desktop::Get();
  uitest::Observer observer;
  const unsigned long typedIn = observer.OpenOtherWindow("A text being written");
  ASSERT_TRUE(TestX::WaitUntil([&] { return observer.ActiveWindow() == typedIn; }));

  std::vector<std::pair<bool, bool>> answers;
  IdlePrompt prompt(boost::posix_time::hours(3),
                    [&](bool keep, bool stop) { answers.emplace_back(keep, stop); });

  // Typing without a pause, spaces and Returns among the keys, from before the prompt opens
  // until well after it is on screen.
  Typist typist;
  ASSERT_TRUE(TestX::WaitUntil([&] { return typist.typed > 0; })) << "xdotool typed nothing";

  bool activeStayed = true;
  int boxWhileTyping = -1;
  size_t answersWhileTyping = 0;
  uitest::DriveModal(prompt, [&] { return prompt.showModal(); }, [&] {
    const uitest::WindowInfo info = observer.WaitFor(kTitle);
    ASSERT_NE(0u, info.id);
    EXPECT_TRUE(observer.WaitAbove(info.id)) << "the prompt is not shown above the others";
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      if (observer.ActiveWindow() != typedIn) activeStayed = false;
      std::this_thread::sleep_for(100ms);
    }
    typist.Stop();
    boxWhileTyping = uitest::OnMainValue<int>(
        [&] { return static_cast<Fl_Check_Button*>(prompt.child(kRemove))->value(); });
    answersWhileTyping = answers.size();
    ASSERT_NE(0u, observer.Find(kTitle).id) << "a typed key closed the prompt";
    uitest::ClickWidget(info, prompt.child(kCont));
    EXPECT_TRUE(observer.WaitGone(kTitle));
  });
  EXPECT_TRUE(activeStayed) << "the prompt took the keyboard from the window typed in";
  EXPECT_EQ(1, boxWhileTyping) << "typed keys changed the check box";
  EXPECT_EQ(0u, answersWhileTyping) << "a typed key pressed a button";
  ASSERT_EQ(1u, answers.size());
  EXPECT_EQ(std::make_pair(false, false), answers[0]);
}

}  // namespace
