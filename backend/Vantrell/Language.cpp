// The table of user-visible texts and the two functions that produce them.
#include "backend/Vantrell/Strings.hpp"

#include <cstdarg>
#include <cstdio>

#include <boost/bind/bind.hpp>

#include "backend/Log.hpp"

namespace Language {

const char* StaticString(const char* text) { return text; }

std::string DynamicString(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  const int written = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (written < 0) {
    // An encoding error leaves the buffer's contents unspecified.
    buffer[0] = '\0';
  }
  LOG_DEBUG(buffer);
  return buffer;
}

namespace {

FixedText fixed(const char* text) { return boost::bind(&StaticString, text); }

FormattedText formatted(const char* format) {
  return [format](const char* argument) { return DynamicString(format, argument); };
}

AboutText about(const char* format) {
  return [format](const char* version, const char* commit) {
    return DynamicString(format, version, commit);
  };
}

}  // namespace

const FixedText SOk = fixed("Ok");
const FixedText SCancel = fixed("Cancel");
const FixedText SDownload = fixed("Download");
const FixedText SClientStatusTitle = fixed("Client Status");
const FixedText SClientOutdated = fixed("There is a new Vantrell client available.");
const FormattedText SClientWrongTime = formatted(
    "Your system time is off by %s.  This can be fixed by setting the correct time zone in "
    "your system settings and ensuring you system is synchronizing off of a network time "
    "server");
const FixedText SClientUnsupported = fixed("You must install the latest Vantrell client.");
const FixedText SClientUnknown = fixed("You must install the latest Vantrell client.(Unknown)");
const FixedText SSignIn = fixed("Sign in");
const FixedText SSignOut = fixed("Sign out");
const FormattedText SSignedInAs = formatted("Signed in as %s");
const FixedText SProjects = fixed("Projects");
const FixedText SNoProjects = fixed("No Projects");
const FixedText SPreferences = fixed("Preferences");
const FixedText SShowLogs = fixed("Show Logs");
const FixedText SStartWorking = fixed("Start Working");
const FixedText SStopWorking = fixed("Stop working");
const FixedText SAbout = fixed("About");
const FixedText SQuit = fixed("Quit");
const FixedText SToggleDebugConsole = fixed("Toggle Debug Console");
const FixedText SToggleWidget = fixed("Toggle Widget");
const FixedText SAboutTitle = fixed("About Vantrell");
// The second argument (the commit) is accepted and not shown. "\xC2\xA9" is the copyright
// sign in UTF-8.
const AboutText SAboutVantrellText = about(
    "Vantrell v%s\n"
    "Copyright \xC2\xA9 2013 Vantrell. All rights reserved.\n"
    "Portions copyright \xC2\xA9 1998-2013 the FLTK authors.\n"
    "Built with FLTK, Boost, libcurl and libjpeg-turbo.");
const FixedText SSignInTitle = fixed("Sign in to Vantrell");
const FixedText SForgotPassword = fixed("Forgot Password?");
const FixedText SStatusIdle = fixed("Idle");
const FixedText SStatusNotSignedIn = fixed("Not Signed In");
const FormattedText SStatusSignedIn = formatted("Signed in as %s");
const FormattedText SStatusTrackingProject = formatted("Active : %s");
const FormattedText SNotifyTrackingProject = formatted("Started tracking project %s");
const FixedText SNotifyIdle = fixed("You are now idle");
const FixedText SIdlePromptTitle = fixed("Vantrell Idle Confirmation");
const FixedText SIdlePause = fixed("Pause Timing");
const FixedText SIdleContinue = fixed("Continue Timing");
const FormattedText SYouveBeenIdleFor =
    formatted("You've been idle for %s. Do you wish to pause or continue timing?");
const FixedText SIdleNotes =
    fixed("Leaving the box below checked will exclude the idle time from the project.");
const FormattedText SRemoveLastIdle = formatted("Remove last %s from project.");
const FixedText SWidgetStart = fixed("Start");
const FixedText SWidgetStop = fixed("Stop");
const FormattedText SProjectRemoved = formatted(
    "The project that you are currently working on (%s) is no longer active. Please start "
    "tracking time against another project. If you believe this is in error, please contact "
    "your supervisor on the project.");

}  // namespace Language
