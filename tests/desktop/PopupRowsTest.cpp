// The rows the application menu's popup shows: what is left out, what is marked, greyed and
// divided, and which row a shown one stands for.
#include "platforms/win32/PopupRows.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Does nothing. Source rows carry this callback and the address of `data`, so a null callback and
// null user data on a shown row prove that the popup copies neither.
void Command(Fl_Widget*, void*) {}
int data = 0;

// A row with a command (or a submenu with `children` when given); End() closes a level.
Fl_Menu_Item Row(const char* text, int flags, void* children = nullptr) {
  // Starts from a zeroed item, so every field not set below stays zero. A zeroed item is also what
  // End() returns: its null text closes a level.
  Fl_Menu_Item row{};
  row.text = text;
  row.flags = flags;
  // Submenu rows get no callback. A FL_SUBMENU_POINTER row keeps its child array in user data,
  // which is where the toolkit looks for a pointed submenu.
  const bool submenu = flags & (FL_SUBMENU | FL_SUBMENU_POINTER);
  row.callback_ = submenu ? nullptr : Command;
  row.user_data_ = submenu ? children : &data;
  return row;
}
Fl_Menu_Item End() { return Fl_Menu_Item{}; }

// One level of shown rows as "label[flags]" texts, submenus in braces.
std::string Describe(const Fl_Menu_Item*& row) {
  std::string out;
  // `row` is advanced through the caller's pointer. After the recursive call for a submenu it
  // rests on that submenu's closing End, and this loop's ++row then steps past it. For
  // "Preferences": ++row reaches "Logs", the inner call stops at the End, and the outer loop
  // resumes at "By pointer".
  for (; row->text != nullptr; ++row) {
    if (!out.empty()) out += " ";
    out += row->text;
    std::string marks;
    if (row->flags & FL_MENU_VALUE) marks += "v";
    if (row->flags & FL_MENU_TOGGLE) marks += "t";
    if (row->flags & FL_MENU_RADIO) marks += "r";
    if (row->flags & FL_MENU_INACTIVE) marks += "i";
    if (row->flags & FL_MENU_DIVIDER) marks += "d";
    if (!marks.empty()) out += "[" + marks + "]";
    // Only FL_SUBMENU is followed in place, so braces after a FL_SUBMENU_POINTER row in the output
    // mean that the popup copied the pointed rows inline.
    if (row->flags & FL_SUBMENU) {
      ++row;
      out += "{" + Describe(row) + "}";
    }
  }
  return out;
}

std::string Describe(const PopupRows& popup) {
  const Fl_Menu_Item* row = popup.rows();
  return Describe(row);
}

TEST(PopupRowsTest, LeavesOutInvisibleRowsWithTheirSubmenusAndMarksGreysAndDividesTheRest) {
  Fl_Menu_Item pointed[] = {Row("Inner", FL_MENU_VALUE), End()};
  const Fl_Menu_Item rows[] = {
      Row("Start", FL_MENU_INVISIBLE | FL_MENU_DIVIDER),
      Row("Radio on", FL_MENU_RADIO | FL_MENU_VALUE),
      Row("Radio off", FL_MENU_RADIO),
      Row("Plain on", FL_MENU_VALUE),
      Row("Toggle off", FL_MENU_TOGGLE | FL_MENU_DIVIDER),
      Row("Greyed on", FL_MENU_RADIO | FL_MENU_VALUE | FL_MENU_INACTIVE),
      Row("Hidden menu", FL_SUBMENU | FL_MENU_INVISIBLE),
      Row("Hidden child", 0),
      Row("Hidden grandchild menu", FL_SUBMENU),
      Row("Deep", 0),
      End(),
      End(),
      Row("Preferences", FL_SUBMENU | FL_MENU_VALUE | FL_MENU_DIVIDER),
      Row("Logs", 0),
      Row("Invisible child", FL_MENU_INVISIBLE),
      End(),
      Row("By pointer", FL_SUBMENU_POINTER, pointed),
      Row("Quit", 0),
      End(),
  };
  const PopupRows popup(rows);
  // The demanded text turns every marked row into a checked toggle, clears the toggle and radio
  // marks of unmarked rows, and drops the mark of greyed rows and submenu titles. Invisible rows
  // vanish together with every level beneath them.
  EXPECT_EQ(Describe(popup),
            "Radio on[vt] Radio off Plain on[vt] Toggle off[d] Greyed on[i] "
            "Preferences[d]{Logs} By pointer{Inner[vt]} Quit");
}

TEST(PopupRowsTest, EachShownRowStandsForItsOwnRowAndRunsNothingItself) {
  Fl_Menu_Item pointed[] = {Row("Inner", 0), End()};
  const Fl_Menu_Item rows[] = {
      Row("Gone", FL_MENU_INVISIBLE),
      Row("Menu", FL_SUBMENU),
      Row("Child", 0),
      End(),
      Row("By pointer", FL_SUBMENU_POINTER, pointed),
      Row("Quit", 0),
      End(),
  };
  const PopupRows popup(rows);
  // The expected layout is Menu, Child, End, By pointer, Inner, End, Quit, End. The invisible
  // first row is gone, and the pointed submenu is inlined with a closing End of its own.
  const Fl_Menu_Item* shown = popup.rows();
  ASSERT_STREQ(shown[0].text, "Menu");
  EXPECT_EQ(popup.source(&shown[0]), &rows[1]);
  ASSERT_STREQ(shown[1].text, "Child");
  EXPECT_EQ(popup.source(&shown[1]), &rows[2]);
  ASSERT_STREQ(shown[3].text, "By pointer");
  ASSERT_STREQ(shown[4].text, "Inner");
  EXPECT_EQ(popup.source(&shown[4]), &pointed[0]);
  ASSERT_STREQ(shown[6].text, "Quit");
  EXPECT_EQ(popup.source(&shown[6]), &rows[5]);
  // The seven rows before the last terminator, the two level ends included, must all lack both
  // callback and user data.
  for (const Fl_Menu_Item* row = shown; row < shown + 7; ++row) {
    EXPECT_EQ(row->callback(), nullptr);
    EXPECT_EQ(row->user_data(), nullptr);
  }
  // A row that does not lie in the popup's own rows stands for nothing.
  EXPECT_EQ(popup.source(&rows[0]), nullptr);
}

TEST(PopupRowsTest, RowsThatAreAllInvisibleGiveAnEmptyPopup) {
  const Fl_Menu_Item rows[] = {Row("Gone", FL_MENU_INVISIBLE), End()};
  EXPECT_TRUE(PopupRows(rows).empty());
  // A null menu gives the same empty popup as one whose rows are all invisible.
  EXPECT_TRUE(PopupRows(nullptr).empty());
  EXPECT_EQ(PopupRows(rows).height(), 0);
}

}  // namespace
