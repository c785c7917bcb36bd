// The user-visible texts (every one byte for byte, formatting, the 1,023-character cut, the
// Debug record of a formatted text) and the build's version strings.
#include "backend/Vantrell/Strings.hpp"

#include <algorithm>
#include <functional>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "backend/Log.hpp"
#include "backend/Vantrell/Version.hpp"

namespace {

// The exact About text expected for the version string passed in the table: four lines with no
// trailing newline, and the second argument does not appear in it.
const char* const kAbout =
    "Vantrell v0.6.6-201301240023 (BETA)\n"
    "Copyright \xC2\xA9 2013 Vantrell. All rights reserved.\n"
    "Portions copyright \xC2\xA9 1998-2013 the FLTK authors.\n"
    "Built with FLTK, Boost, libcurl and libjpeg-turbo.";

// One table row: a name streamed into any failure, a producer that calls the text under test only
// when the loop runs it, and the exact bytes it must return.
struct Text {
  const char* name;
  std::function<std::string()> produce;
  std::string expected;
};

// The lambda keeps a reference to the text, so the argument must outlive the row; every argument
// here is a name from Language.
Text fixed(const char* name, const Language::FixedText& text, const char* expected) {
  // Copied into a std::string so that EXPECT_EQ compares characters, not addresses.
  return {name, [&text] { return std::string(text()); }, expected};
}

// Formatted texts are called with "ARG" so that the table shows where the argument goes.
Text formatted(const char* name, const Language::FormattedText& text, const char* expected) {
  return {name, [&text] { return text("ARG"); }, expected};
}

TEST(Texts, EveryTextByteForByte) {
  using namespace Language;
  const Text texts[] = {
      fixed("SOk", SOk, "Ok"),
      fixed("SCancel", SCancel, "Cancel"),
      fixed("SDownload", SDownload, "Download"),
      fixed("SClientStatusTitle", SClientStatusTitle, "Client Status"),
      fixed("SClientOutdated", SClientOutdated, "There is a new Vantrell client available."),
      formatted("SClientWrongTime", SClientWrongTime,
                "Your system time is off by ARG.  This can be fixed by setting the correct time "
                "zone in your system settings and ensuring you system is synchronizing off of a "
                "network time server"),
      fixed("SClientUnsupported", SClientUnsupported, "You must install the latest Vantrell client."),
      fixed("SClientUnknown", SClientUnknown, "You must install the latest Vantrell client.(Unknown)"),
      fixed("SSignIn", SSignIn, "Sign in"),
      fixed("SSignOut", SSignOut, "Sign out"),
      formatted("SSignedInAs", SSignedInAs, "Signed in as ARG"),
      fixed("SProjects", SProjects, "Projects"),
      fixed("SNoProjects", SNoProjects, "No Projects"),
      fixed("SPreferences", SPreferences, "Preferences"),
      fixed("SShowLogs", SShowLogs, "Show Logs"),
      fixed("SStartWorking", SStartWorking, "Start Working"),
      fixed("SStopWorking", SStopWorking, "Stop working"),
      fixed("SAbout", SAbout, "About"),
      fixed("SQuit", SQuit, "Quit"),
      fixed("SToggleDebugConsole", SToggleDebugConsole, "Toggle Debug Console"),
      fixed("SToggleWidget", SToggleWidget, "Toggle Widget"),
      fixed("SAboutTitle", SAboutTitle, "About Vantrell"),
      {"SAboutVantrellText", [] { return SAboutVantrellText("0.6.6-201301240023 (BETA)", "HASH"); },
       kAbout},
      fixed("SSignInTitle", SSignInTitle, "Sign in to Vantrell"),
      fixed("SForgotPassword", SForgotPassword, "Forgot Password?"),
      fixed("SStatusIdle", SStatusIdle, "Idle"),
      fixed("SStatusNotSignedIn", SStatusNotSignedIn, "Not Signed In"),
      formatted("SStatusSignedIn", SStatusSignedIn, "Signed in as ARG"),
      formatted("SStatusTrackingProject", SStatusTrackingProject, "Active : ARG"),
      formatted("SNotifyTrackingProject", SNotifyTrackingProject, "Started tracking project ARG"),
      fixed("SNotifyIdle", SNotifyIdle, "You are now idle"),
      fixed("SIdlePromptTitle", SIdlePromptTitle, "Vantrell Idle Confirmation"),
      fixed("SIdlePause", SIdlePause, "Pause Timing"),
      fixed("SIdleContinue", SIdleContinue, "Continue Timing"),
      formatted("SYouveBeenIdleFor", SYouveBeenIdleFor,
                "You've been idle for ARG. Do you wish to pause or continue timing?"),
      fixed("SIdleNotes", SIdleNotes,
            "Leaving the box below checked will exclude the idle time from the project."),
      formatted("SRemoveLastIdle", SRemoveLastIdle, "Remove last ARG from project."),
      fixed("SWidgetStart", SWidgetStart, "Start"),
      fixed("SWidgetStop", SWidgetStop, "Stop"),
      formatted("SProjectRemoved", SProjectRemoved,
                "The project that you are currently working on (ARG) is no longer active. Please "
                "start tracking time against another project. If you believe this is in error, "
                "please contact your supervisor on the project."),
  };
  // Pins the table at 40 rows, so a row added or removed must change this count too.
  static_assert(sizeof texts / sizeof texts[0] == 40, "one row per text");
  for (const Text& t : texts) {
    // The row's name goes into the failure message, so a mismatch says which text broke and not
    // only the two strings.
    EXPECT_EQ(t.produce(), t.expected) << t.name;
  }
}

TEST(Texts, FixedTextsAreTheSameStringForTheWholeRun) {
  EXPECT_EQ(Language::SOk(), Language::SOk());
  // Two calls with the same text must compare equal, and a literal passed to StaticString must
  // compare equal to that literal.
  EXPECT_EQ(Language::StaticString("Ok"), Language::StaticString("Ok"));
  const char* literal = "anything";
  EXPECT_EQ(Language::StaticString(literal), literal);
}

TEST(Texts, UnknownClientIsUnsupportedWithASuffix) {
  // The unknown-client text is the unsupported one with "(Unknown)" added directly, with no space.
  // Both sides are std::string, so the concatenation compares characters.
  EXPECT_EQ(std::string(Language::SClientUnknown()),
            std::string(Language::SClientUnsupported()) + "(Unknown)");
}

TEST(Texts, WrongTimeInsertsTheDurationBeforeTheAdvice) {
  const std::string text = Language::SClientWrongTime("5 minutes");
  // rfind(prefix, 0) returns 0 only when the text starts with that prefix. This checks the
  // argument's place and the two spaces after it without pinning the rest of the advice.
  EXPECT_EQ(text.rfind("Your system time is off by 5 minutes.  This can be fixed by", 0), 0u) << text;
}

TEST(Texts, AboutShowsTheVersionAndNotTheCommit) {
  // Forty lowercase hex digits, the shape the Version test requires of GitHash, so the text would
  // visibly contain it if the commit were inserted.
  const std::string hash = "0123456789abcdef0123456789abcdef01234567";
  const std::string text = Language::SAboutVantrellText("0.6.6-201301240023 (BETA)", hash.c_str());
  EXPECT_EQ(text.rfind("Vantrell v0.6.6-201301240023 (BETA)\n", 0), 0u) << text;
  EXPECT_EQ(text.find(hash), std::string::npos);
  // Two copyright notices, the sign stored as UTF-8, and a credit line: four lines.
  size_t signs = 0;
  // Searching again from at + 1 steps past each match, so each occurrence of the two-byte sign is
  // counted once.
  for (size_t at = text.find("\xC2\xA9"); at != std::string::npos; at = text.find("\xC2\xA9", at + 1)) {
    ++signs;
  }
  EXPECT_EQ(signs, 2u);
  // Three newlines mean four lines, with no newline after the last.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

TEST(Texts, FormattedTextsAreCutAt1023Characters) {
  const std::string prefix = "Signed in as ";  // 13 characters before the name
  struct Case {
    size_t nameLength;
    size_t resultLength;
  };
  // The result is capped at 1023 characters. 13 + 1009 = 1022 fits whole and 13 + 1010 = 1023 fits
  // exactly. With 1011 or 5000, only the first 1023 characters remain, so the name loses its tail.
  const Case cases[] = {{1009, 1022}, {1010, 1023}, {1011, 1023}, {5000, 1023}};
  for (const Case& c : cases) {
    const std::string name(c.nameLength, 'n');
    const std::string text = Language::SSignedInAs(name.c_str());
    // substr of the uncut text gives the whole text when it fits and the cut prefix when it does
    // not.
    EXPECT_EQ(text, (prefix + name).substr(0, c.resultLength)) << "name of " << c.nameLength;
  }
}

TEST(Texts, ArgumentsAreInsertedVerbatim) {
  // A name is data, never a format of its own.
  EXPECT_EQ(Language::SStatusTrackingProject("100% %s %n done"), "Active : 100% %s %n done");
  // DynamicString formats printf-style: %d takes 7 and %s takes "x", giving "7-x".
  EXPECT_EQ(Language::DynamicString("%d-%s", 7, "x"), "7-x");
}

TEST(Texts, FormattedTextWritesOneDebugRecord) {
  // The log level is global and shared with other tests. It is saved and then restored right after
  // the capture, before the ASSERT below can return early.
  const Log::Severity saved = Log::active_level;
  Log::SetLevel(Log::Debug);
  testing::internal::CaptureStdout();
  const std::string text = Language::SStatusTrackingProject("Website");
  const std::string out = testing::internal::GetCapturedStdout();
  Log::SetLevel(saved);

  EXPECT_EQ(text, "Active : Website");
  std::istringstream lines(out);
  std::string line, record;
  int records = 0;
  // Each captured line holding the formatted result counts as a record, and exactly one such line
  // must appear.
  while (std::getline(lines, line)) {
    if (line.find("Active : Website") != std::string::npos) {
      ++records;
      record = line;
    }
  }
  ASSERT_EQ(records, 1) << out;
  // The record must carry the Debug severity's name as spelled in Log::SEVERITIES.
  EXPECT_NE(record.find(Log::SEVERITIES[Log::Debug]), std::string::npos) << record;
}

// ClientVersion is BuildTimestamp after the version prefix, and ClientVersionString adds "
// (BETA)", the same string the About row uses.
TEST(Version, StringsOfThisBuild) {
  EXPECT_STREQ(Version::BuildTimestamp, "201301240023");
  EXPECT_STREQ(Version::ClientVersion, "0.6.6-201301240023");
  EXPECT_STREQ(Version::ClientVersionString, "0.6.6-201301240023 (BETA)");
  // The hash differs from commit to commit, so only its shape is checked: exactly 40 lowercase hex
  // digits.
  EXPECT_TRUE(std::regex_match(Version::GitHash, std::regex("[0-9a-f]{40}"))) << Version::GitHash;
}

}  // namespace
