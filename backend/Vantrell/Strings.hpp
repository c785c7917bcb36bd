// The user interface's texts: one constant callable per text, returning its fixed text or
// formatting it with the caller's argument. There is no translation catalogue.
#pragma once

#include <string>

#include <boost/function.hpp>

namespace Language {

// Returns `text` itself.
const char* StaticString(const char* text);

// printf-style formatting into 1,024 bytes (longer output is cut at 1,023 characters); each
// call writes one Debug record holding the formatted text.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
std::string DynamicString(const char* format, ...);

using FixedText = boost::function<const char*()>;
using FormattedText = boost::function<std::string(const char*)>;
// The About text takes the version string and the commit; only the version is shown.
using AboutText = boost::function<std::string(const char*, const char*)>;

extern const FixedText SOk;
extern const FixedText SCancel;
extern const FixedText SDownload;
extern const FixedText SClientStatusTitle;
extern const FixedText SClientOutdated;
extern const FormattedText SClientWrongTime;
extern const FixedText SClientUnsupported;
extern const FixedText SClientUnknown;
extern const FixedText SSignIn;
extern const FixedText SSignOut;
extern const FormattedText SSignedInAs;
extern const FixedText SProjects;
extern const FixedText SNoProjects;
extern const FixedText SPreferences;
extern const FixedText SShowLogs;
extern const FixedText SStartWorking;
extern const FixedText SStopWorking;
extern const FixedText SAbout;
extern const FixedText SQuit;
extern const FixedText SToggleDebugConsole;
extern const FixedText SToggleWidget;
extern const FixedText SAboutTitle;
extern const AboutText SAboutVantrellText;
extern const FixedText SSignInTitle;
extern const FixedText SForgotPassword;
extern const FixedText SStatusIdle;
extern const FixedText SStatusNotSignedIn;
extern const FormattedText SStatusSignedIn;
extern const FormattedText SStatusTrackingProject;
extern const FormattedText SNotifyTrackingProject;
extern const FixedText SNotifyIdle;
extern const FixedText SIdlePromptTitle;
extern const FixedText SIdlePause;
extern const FixedText SIdleContinue;
extern const FormattedText SYouveBeenIdleFor;
extern const FixedText SIdleNotes;
extern const FormattedText SRemoveLastIdle;
extern const FixedText SWidgetStart;
extern const FixedText SWidgetStop;
extern const FormattedText SProjectRemoved;

}  // namespace Language
