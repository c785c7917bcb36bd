// The rows of the application menu's popup, built from the toolkit rows as the Windows popup
// was: an invisible row is left out with its submenu; a row that is not a submenu and has its
// value set shows the check mark, whatever kind of row it is (plain, toggle or radio); an
// inactive row is greyed and shows no mark; dividers and submenus (also those held by pointer)
// stay. Each shown row remembers the row it stands for; the shown rows run no command.
#pragma once

#include <vector>

#include <FL/Fl_Menu_Item.H>

class PopupRows {
 public:
  explicit PopupRows(const Fl_Menu_Item* rows);

  const Fl_Menu_Item* rows() const { return m_rows.data(); }
  // The row that `shown` (one of rows()) stands for; null for anything else.
  const Fl_Menu_Item* source(const Fl_Menu_Item* shown) const;
  bool empty() const { return m_rows.front().text == nullptr; }

  // The height of the popup's window as the toolkit lays it out: the tallest row's height and
  // its leading for each top-level row, and the frame.
  int height() const;

 private:
  const Fl_Menu_Item* copyLevel(const Fl_Menu_Item* row);
  void terminate();

  std::vector<Fl_Menu_Item> m_rows;
  std::vector<const Fl_Menu_Item*> m_sources;
};
