// The tray menu's rows as the user sees them in each state of the running program (signed
// out, signed in with projects, tracking): which rows are shown, greyed, marked and divided,
// read from the popup's picture, and their labels, from the line the program logs as it opens.
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProgramFixture.hpp"

namespace Desktop {
namespace {

using namespace std::chrono_literals;

int Brightness(uint32_t p) { return (((p >> 16) & 0xff) + ((p >> 8) & 0xff) + (p & 0xff)) / 3; }

// The popup's rows read from its picture, top first: "[ivd]" marks for each (greyed, check
// mark, divider below), joined with the labels as "label[marks]".
class PopupPicture {
 public:
  PopupPicture(const Screen& screen, unsigned long popup)
      : m_size(screen.OnScreen(popup)), m_pixels(screen.Pixels(popup)) {}

  std::vector<std::string> Marks() const {
    // Per line inside the frame: its background (the median), and whether anything is drawn
    // on it (pixels well darker than the background) or it is a divider's dark line (even
    // across the popup and darker than the lines two above and below).
    const int lines = m_size.height;
    std::vector<int> background(lines, 0);
    std::vector<bool> ink(lines, false), even(lines, false);
    for (int y = kFrame; y < lines - kFrame; ++y) {
      std::vector<int> line;
      for (int x = kFrame; x < m_size.width - kFrame; ++x) line.push_back(Brightness(At(x, y)));
      std::vector<int> sorted = line;
      std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
      background[y] = sorted[sorted.size() / 2];
      int near = 0;
      for (int b : line) {
        if (b < background[y] - 60) ink[y] = true;
        if (std::abs(b - background[y]) <= 8) ++near;
      }
      even[y] = near * 100 >= static_cast<int>(line.size()) * 97;
    }
    auto divider = [&](int y) {
      return y >= kFrame + 2 && y < lines - kFrame - 2 && even[y] &&
             background[y] < background[y - 2] - 20 && background[y] < background[y + 2] - 20;
    };

    // A row is a band of drawn lines; a gap of a few lines is inside a label (the dot of an
    // "i", the faint middle of a greyed "g"); rows are further apart.
    std::vector<std::string> rows;
    int y = kFrame;
    while (y < lines - kFrame) {
      if (!ink[y]) {
        if (divider(y) && !rows.empty()) rows.back() += "d";
        ++y;
        continue;
      }
      const int top = y;
      int bottom = y;
      for (int gap = 0; y < lines - kFrame && gap < 5; ++y) {
        if (ink[y]) {
          bottom = y;
          gap = 0;
        } else {
          ++gap;
        }
      }
      y = bottom + 1;
      rows.push_back(RowMarks(top, bottom));
    }
    return rows;
  }

 private:
  static constexpr int kFrame = 3;

  uint32_t At(int x, int y) const { return m_pixels[static_cast<size_t>(y) * m_size.width + x]; }

  // Greyed: its darkest pixel is the inactive text's grey, not black. Marked: the light
  // inside of a check box at the left edge.
  std::string RowMarks(int top, int bottom) const {
    int darkest = 255, light = 0;
    for (int y = top; y <= bottom; ++y)
      for (int x = kFrame; x < m_size.width - kFrame; ++x) {
        const uint32_t p = At(x, y);
        darkest = std::min(darkest, Brightness(p));
        if (x < 24 && std::min({(p >> 16) & 0xff, (p >> 8) & 0xff, p & 0xff}) >= 0xd8) ++light;
      }
    std::string marks;
    if (darkest > 0x40) marks += "i";
    if (light > 20) marks += "v";
    return marks;
  }

  Rect m_size;
  std::vector<uint32_t> m_pixels;
};

class ProgramPopupRowsTest : public ProgramTest {
 protected:
  // Opens the menu, reads it as "label[marks]" rows joined by spaces, and closes it again.
  std::string ReadMenu() {
    const int shown = LogCount("Display popup: ");
    const unsigned long popup = OpenMenu();
    if (popup == 0 || !WaitForLog("Display popup: ", shown + 1)) return "no menu";
    const std::string log = LogText();
    const size_t from = log.rfind("Display popup: ") + 15;
    std::vector<std::string> labels;
    for (size_t at = from, end = 0; at < log.size(); at = end + 2) {
      end = std::min(log.find("; ", at), log.find('\n', at));
      labels.push_back(log.substr(at, end - at));
      if (end >= log.size() || log[end] == '\n') break;
    }
    // Drawn once the window is mapped; read again until two readings agree.
    std::vector<std::string> marks, again;
    TestX::WaitUntil([&] {
      marks = again;
      again = PopupPicture(*screen, popup).Marks();
      return !again.empty() && marks == again;
    }, 30s);
    if (!PressInMenu("Escape")) return "the menu stayed open after Escape";
    if (marks.size() != labels.size())
      return std::to_string(marks.size()) + " rows drawn for " + std::to_string(labels.size()) +
             " labels: " + log.substr(from, log.find('\n', from) - from);
    std::string rows;
    for (size_t i = 0; i < labels.size(); ++i)
      rows += (i ? " " : "") + labels[i] + (marks[i].empty() ? "" : "[" + marks[i] + "]");
    return rows;
  }
};

TEST_F(ProgramPopupRowsTest, EachStateShowsItsRowsGreyedMarkedAndDividedAsTheUserSeesThem) {
  auto program = Start();
  ASSERT_NE(WaitForIcon(), 0u);
  // The start-up's sign-in window closed unanswered leaves the program signed out.
  unsigned long signIn = 0;
  ASSERT_TRUE(TestX::WaitUntil([&] {
    return (signIn = screen->WindowTitled("Sign in to Vantrell")) != 0 && screen->Managed(signIn) &&
           screen->ActiveWindow() == signIn;
  }, 60s)) << "active " << screen->ActiveWindow() << " sign-in " << signIn;
  Xdotool({"key", "Escape"});
  ASSERT_TRUE(
      TestX::WaitUntil([&] { return screen->WindowTitled("Sign in to Vantrell") == 0; }, 30s));
  EXPECT_EQ(ReadMenu(), "Sign in[d] Preferences[d] About Quit") << "signed out";

  // Signed in from the menu's row.
  ASSERT_NE(OpenMenu(), 0u);
  ASSERT_TRUE(ChooseInMenu({"Down"}, "Sign in")) << LogText();
  ASSERT_TRUE(SignIn()) << LogText();
  ASSERT_TRUE(WaitForLog("Notify: ")) << LogText();
  EXPECT_EQ(ReadMenu(),
            "Projects[i] Vantrell Client Website Internal[d] Signed in as Demo User[i] "
            "Sign out[d] Preferences[d] About Quit")
      << "signed in, nothing chosen yet: neither Start nor Stop";

  ASSERT_NE(OpenMenu(), 0u);
  ASSERT_TRUE(ChooseInMenu({"Down"}, "Vantrell Client")) << LogText();
  EXPECT_EQ(ReadMenu(),
            "Stop working[d] Projects[i] Vantrell Client[v] Website Internal[d] "
            "Signed in as Demo User[i] Sign out[d] Preferences[d] About Quit")
      << "tracking: Stop, not Start, and the tracked project marked";

  ASSERT_NE(OpenMenu(), 0u);
  ASSERT_TRUE(ChooseInMenu({"Down"}, "Stop working")) << LogText();
  ASSERT_TRUE(TestX::WaitUntil([&] { return screen->IconColour(WaitForIcon()) == "grey"; }, 30s));
  EXPECT_EQ(ReadMenu(),
            "Start Working[d] Projects[i] Vantrell Client[v] Website Internal[d] "
            "Signed in as Demo User[i] Sign out[d] Preferences[d] About Quit")
      << "stopped after a run: Start, not Stop";

  program->Signal(SIGTERM);
  ASSERT_TRUE(program->Wait(60s));
}

}  // namespace
}  // namespace Desktop
