// The crash report of a program as it is installed, stripped of its symbols, beside the same
// program with them: the stripped one names no function wrongly, and its frames' build-ids and
// offsets name the right functions when the unstripped file is consulted later (eu-addr2line).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProcessTestSupport.hpp"

namespace {

struct FrameLine {
  std::string index;
  std::string module;
  std::string offset;
  std::string buildId;
};

struct Report {
  std::vector<FrameLine> frames;
  std::vector<std::string> names;  // the lines of the Names section
};

std::string Output(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  return output;
}

// "#2  0x… /path/crash_subject+0x1234 [build-id ab…]" and, under "Names:", "#2  Name at …".
Report Parse(const std::string& text) {
  Report report;
  std::istringstream in(text);
  std::string line;
  bool names = false;
  while (std::getline(in, line)) {
    if (line == "Names:") names = true;
    if (line.empty() || line[0] != '#') continue;
    if (names) {
      report.names.push_back(line);
      continue;
    }
    const size_t module = line.find(' ', line.find("0x"));
    const size_t plus = line.rfind("+0x");
    const size_t id = line.rfind(" [build-id ");
    if (module == std::string::npos || plus == std::string::npos || id == std::string::npos)
      continue;
    report.frames.push_back({line.substr(0, line.find(' ')), line.substr(module + 1, plus - module - 1),
                             line.substr(plus + 1, id - plus - 1),
                             line.substr(id + 11, line.find(']', id) - id - 11)});
  }
  return report;
}

std::string BuildId(const std::string& file) {
  const std::string notes = Output("eu-readelf -n '" + file + "'");
  const size_t at = notes.find("Build ID: ");
  if (at == std::string::npos) return "";
  return notes.substr(at + 10, notes.find('\n', at) - at - 10);
}

class CrashReportStrippedTest : public testing::Test {
 protected:
  // Runs the subject until its fault ends it; its report.
  std::string Crash(const std::string& program) {
    const boost::filesystem::path file = folder.path / "vantrell.rpt";
    boost::filesystem::remove(file);
    const TestProcess::Result result = TestProcess::Run([&](int) {
      execl(program.c_str(), program.c_str(), file.c_str(), static_cast<char*>(nullptr));
      return 127;
    });
    // The fault ends it: by its signal, or through a sanitizer's handler that was there first.
    EXPECT_FALSE(result.exited && result.code == 0) << program << "\n" << result.output;
    return TestProcess::ReadFile(file);
  }

  TestProcess::TempFolder folder;
  const std::string unstripped = CRASH_SUBJECT;
  const std::string stripped = CRASH_SUBJECT "-stripped";
};

TEST_F(CrashReportStrippedTest, AStrippedProgramNamesNothingWronglyAndItsOffsetsResolveLater) {
  const std::string buildId = BuildId(unstripped);
  ASSERT_EQ(buildId.size(), 40u) << Output("eu-readelf -n '" + unstripped + "'");
  ASSERT_EQ(BuildId(stripped), buildId) << "the stripped copy is the same build";
  const char* const functions[] = {"CrashSubject::Innermost(int)", "CrashSubject::Relay(int)",
                                   "CrashSubject::Outermost(int)", "main"};

  for (const std::string& program : {unstripped, stripped}) {
    const std::string text = Crash(program);
    const Report report = Parse(text);
    ASSERT_GE(report.frames.size(), 4u) << text;

    // Every frame of the program itself carries the program, its build-id and an offset that
    // the unstripped file resolves to the function of the frame, innermost first.
    std::string offsets;
    std::vector<std::string> own;
    for (const FrameLine& frame : report.frames) {
      if (frame.module != program) continue;
      EXPECT_EQ(frame.buildId, buildId) << text;
      offsets += " " + frame.offset;
      own.push_back(frame.index);
    }
    ASSERT_GE(own.size(), 4u) << text;
    std::istringstream resolved(Output("eu-addr2line -C -f -e '" + unstripped + "'" + offsets));
    std::vector<std::string> truth;  // per own frame: its function
    for (std::string function, place; std::getline(resolved, function) && std::getline(resolved, place);)
      truth.push_back(function.substr(0, function.find(" inlined at ")));
    ASSERT_EQ(truth.size(), own.size()) << text;
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(truth[i], functions[i]) << program << "\n" << text;

    // A name, where one is printed, is that function; with its symbols the program's frames
    // are all named, down to the line.
    size_t named = 0;
    for (size_t i = 0; i < own.size(); ++i) {
      for (const std::string& line : report.names) {
        if (line.compare(0, own[i].size() + 1, own[i] + " ") != 0) continue;
        ++named;
        const std::string name = line.substr(line.find_first_not_of(' ', own[i].size()));
        const std::string follows = name.substr(std::min(name.size(), truth[i].size()), 1);
        EXPECT_TRUE(name.compare(0, truth[i].size(), truth[i]) == 0 && (follows == " " || follows == "+"))
            << program << ": " << line << " is not " << truth[i] << "\n" << text;
      }
    }
    EXPECT_EQ(text.find("CrashSubjectLandmark"), std::string::npos) << text;
    if (program == unstripped) {
      EXPECT_EQ(named, own.size()) << text;
      EXPECT_NE(text.find("CrashSubject::Innermost(int) at "), std::string::npos) << text;
      EXPECT_NE(text.find("\n    inlined into CrashSubject::Middle(int) at "), std::string::npos) << text;
      EXPECT_NE(text.find("CrashSubjectMain.cpp:"), std::string::npos) << text;
    } else {
      EXPECT_EQ(named, 0u) << "a stripped program keeps no symbols of these functions\n" << text;
    }
  }
}

}  // namespace
