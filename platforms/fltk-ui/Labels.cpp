// Label text that shows outside text as it reads, and whole.
#include "platforms/fltk-ui/Labels.hpp"

#include <FL/fl_draw.H>

namespace FLTK {
namespace {

// UTF-8 continuation bytes have the bit pattern 10xxxxxx.
bool continues_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

double width_of(const std::string& text, std::size_t length) {
  return fl_width(text.data(), static_cast<int>(length));
}

// The length of the longest start of `word` no wider than `width`, whole characters, at least
// one character.
std::size_t fitting_length(const std::string& word, int width) {
  std::size_t fits = 0;
  // Binary search invariant: the first `fits` bytes fit and the first `over` do not. Starting
  // `over` past the end lets the whole word be a candidate.
  std::size_t over = word.size() + 1;
  while (over - fits > 1) {
    const std::size_t middle = fits + (over - fits) / 2;
    if (width_of(word, middle) <= width)
      fits = middle;
    else
      over = middle;
  }
  while (fits > 0 && fits < word.size() && continues_character(word[fits])) --fits;
  // When not even one character fits, one whole character is taken anyway, so that each pass of
  // break_long_words removes something.
  if (fits == 0) {
    fits = 1;
    while (fits < word.size() && continues_character(word[fits])) ++fits;
  }
  return fits;
}

}  // namespace

std::string escape_label(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Each '@' is doubled, so "a@b" becomes "a@@b".
    if (c == '@') out += '@';
    out += c;
  }
  return out;
}

std::string break_long_words(const std::string& text, int width) {
  // A width of zero or less returns the text unchanged.
  if (width <= 0) return text;
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  std::size_t start = 0;
  for (;;) {
    // Words end at a single blank or newline, which is copied through. Two separators in a row
    // give an empty word.
    std::size_t end = text.find_first_of(" \n", start);
    if (end == std::string::npos) end = text.size();
    std::string word = text.substr(start, end - start);
    while (width_of(word, word.size()) > width) {
      std::size_t cut = fitting_length(word, width);
      const std::size_t mark = word.find_last_of("/?&=-", cut - 1);
      // The cut moves back to just after a mark only if the mark lies in the piece's second half.
      // Example: with cut 20, a '/' at index 12 gives 13 ≥ 10, so cut becomes 13. A '/' at index 5
      // gives 6 < 10, so cut stays 20.
      if (mark != std::string::npos && mark + 1 >= cut / 2) cut = mark + 1;
      out.append(word, 0, cut);
      out += '\n';
      word.erase(0, cut);
    }
    out += word;
    if (end == text.size()) return out;
    out += text[end];
    start = end + 1;
  }
}

}  // namespace FLTK
