// The settings file: its JSON form and escapes byte for byte, the mapping to the configuration
// and back, the protected token, unreadable files, failed stores that leave the old file, and
// writers killed in the middle of a store.
#include "platforms/win32/SettingsFile.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

#include "ProcessTestSupport.hpp"

namespace {

using boost::property_tree::json_parser_error;
using boost::property_tree::ptree;
using TestProcess::Count;
using TestProcess::ReadFile;
using TestProcess::TempFolder;
using TestProcess::WriteFile;

// Serializes through the settings writer into a string; the name passed is the one an error
// message starts with, as the test of trees JSON cannot hold shows.
std::string ToJson(const ptree& tree) {
  std::ostringstream out;
  SettingsFile::WriteJson(out, tree, "settings.json");
  return out.str();
}

// Parses through the settings reader, so a refused text throws json_parser_error out of this
// helper and out of any caller, such as StoredToken.
ptree FromJson(const std::string& text) {
  std::istringstream in(text);
  ptree tree;
  SettingsFile::ReadJson(in, tree, "settings.json");
  return tree;
}

// Each element goes in under an empty name, the shape a JSON array takes in a ptree, kept in the
// given order.
ptree Array(std::initializer_list<ptree> elements) {
  ptree array;
  for (const ptree& element : elements) array.push_back({"", element});
  return array;
}

// The 0777 mask keeps only the permission bits, so 0600 compares directly; the result of stat is
// not checked, and a missing path leaves the zeroed info, giving 0.
mode_t ModeOf(const boost::filesystem::path& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

// The writer's exact form: four-space indent, an object's or array's opening bracket on its own
// line below its name, a final newline, and members in the order they were added rather than
// sorted.
const char FULL_FORM[] =
    "{\n"
    "    \"api_token\": \"t\",\n"
    "    \"email\": \"a@b\",\n"
    "    \"client\":\n"
    "    {\n"
    "        \"widget\":\n"
    "        {\n"
    "            \"x\": \"1\",\n"
    "            \"y\": \"2\"\n"
    "        },\n"
    "        \"list\":\n"
    "        [\n"
    "            \"a\",\n"
    "            \"b\"\n"
    "        ],\n"
    "        \"objs\":\n"
    "        [\n"
    "            {\n"
    "                \"k\": \"1\"\n"
    "            },\n"
    "            {\n"
    "                \"k\": \"2\"\n"
    "            }\n"
    "        ],\n"
    "        \"empty\": \"\"\n"
    "    }\n"
    "}\n";

// put with a dotted path creates the parent nodes as needed, so client.widget holds x then y in
// the order put.
TEST(SettingsJsonTest, TheFormIsWrittenByteForByteAndReadBack) {
  ptree tree;
  tree.put("api_token", "t");
  tree.put("email", "a@b");
  tree.put("client.widget.x", "1");
  tree.put("client.widget.y", "2");
  tree.put_child("client.list", Array({ptree("a"), ptree("b")}));
  ptree one, two;
  one.put("k", "1");
  two.put("k", "2");
  tree.put_child("client.objs", Array({one, two}));
  tree.put("client.empty", "");
  EXPECT_EQ(ToJson(tree), FULL_FORM);
  // Reading the form back must give an equal tree, including the nameless array elements and the
  // empty leaf.
  EXPECT_EQ(FromJson(FULL_FORM), tree);
  // An empty tree is written as an empty object across two lines.
  EXPECT_EQ(ToJson(ptree()), "{\n}\n");
}

TEST(SettingsJsonTest, EscapesAreByteByByteAndEveryStoredValueReadsBack) {
  // Each case pairs a raw string with the exact bytes the writer must give for it; bytes from 0x80
  // up are escaped one by one, so the two UTF-8 bytes of é become two escapes, while 0x7f passes
  // through raw.
  const struct {
    std::string raw;
    std::string escaped;
  } cases[] = {
      {"\"", "\\\""},        {"\\", "\\\\"},        {"/", "\\/"},
      {"\b", "\\b"},         {"\f", "\\f"},         {"\n", "\\n"},
      {"\r", "\\r"},         {"\t", "\\u0009"},     {std::string(1, '\0'), "\\u0000"},
      {"\x1f", "\\u001F"},   {"\x7f", "\x7f"},      {"\x80", "\\u0080"},
      {"\xff", "\\u00FF"},   {"\xc3\xa9", "\\u00C3\\u00A9"},
      {"a b!#~", "a b!#~"},
  };
  for (const auto& c : cases) {
    ptree tree;
    // push_back adds the child under its literal name with no path splitting, so the name can
    // carry any raw byte, including a zero byte.
    tree.push_back({"k" + c.raw, ptree(c.raw)});
    const std::string json = ToJson(tree);
    // The same escape is expected in the name and in the value, inside a one-member object at the
    // usual indent.
    EXPECT_EQ(json, "{\n    \"k" + c.escaped + "\": \"" + c.escaped + "\"\n}\n") << c.escaped;
    EXPECT_EQ(FromJson(json), tree) << c.escaped;
  }
  // What other writers produce reads as well: lower-case escapes, raw bytes, wide characters.
  EXPECT_EQ(FromJson("{\"e\": \"\\u00e9\"}").get<std::string>("e"), "\xe9");
  // Raw UTF-8 bytes are kept as they stand, and a lone byte such as 0xe9, not valid UTF-8 by
  // itself, is accepted unchanged.
  EXPECT_EQ(FromJson("{\"e\": \"\xc3\xa9\"}").get<std::string>("e"), "\xc3\xa9");
  EXPECT_EQ(FromJson("{\"e\": \"\xe9\"}").get<std::string>("e"), "\xe9");
  // An escape above 0xFF becomes its UTF-8 bytes, three for this one, while one below 0x100 gives
  // a single byte.
  EXPECT_EQ(FromJson("{\"e\": \"\\u20AC\"}").get<std::string>("e"), "\xe2\x82\xac");
}

// Two trees with no JSON form: a node with both a value and a child, made by put on client and
// then client.x, and a root carrying a value.
TEST(SettingsJsonTest, ATreeJsonCannotHoldIsAnErrorNamingTheFile) {
  ptree both;
  both.put("client", "value");
  both.put("client.x", "1");
  ptree rootValue("value");
  for (const ptree& tree : {both, rootValue}) {
    std::ostringstream out;
    try {
      SettingsFile::WriteJson(out, tree, "settings.json");
      ADD_FAILURE() << "no error";
    } catch (const json_parser_error& e) {
      EXPECT_STREQ(e.what(),
                   "settings.json: ptree contains data that cannot be represented in JSON format");
    }
    // Nothing may reach the stream before the error, so the check happens before any byte is
    // written.
    EXPECT_EQ(out.str(), "");
  }
}

class SettingsFileTest : public testing::Test {
 protected:
  // The key file sits in the separate keys folder; a different binding string models another user
  // or machine reading the same file.
  std::shared_ptr<Host::DataProtection> Protection(const std::string& binding) {
    return std::make_shared<Host::DataProtection>(keys.path / "protection.key", binding);
  }

  // The file with every protected token replaced by "<protected>".
  std::string FileWithoutToken() const {
    // Replaces the first quoted value starting with protected:1: from the character after its
    // opening quote up to its closing quote, so "protected:1:XYZ" becomes "<protected>"; a file
    // without one is returned unchanged.
    std::string text = ReadFile(settings.GetPath());
    const size_t at = text.find("\"protected:1:");
    if (at != std::string::npos) text.replace(at + 1, text.find('"', at + 1) - at - 1, "<protected>");
    return text;
  }

  // The api_token field exactly as stored, still protected, or empty when the file has none.
  std::string StoredToken() const {
    return FromJson(ReadFile(settings.GetPath())).get<std::string>("api_token", "");
  }

  // Standard output written while `body` runs; an exception from it passes on.
  std::string Capture(const std::function<void()>& body) {
    testing::internal::CaptureStdout();
    try {
      body();
    } catch (...) {
      testing::internal::GetCapturedStdout();
      throw;
    }
    return testing::internal::GetCapturedStdout();
  }

  TempFolder folder;
  TempFolder keys;  // outside the application folder, as the real key is
  std::shared_ptr<Host::DataProtection> protection = Protection("uid:1000 machine:alpha");
  SettingsFile settings{folder.path, protection};
};

// Top-level api_token, email and endpoint map to account.*, client maps to the client subtree, and
// other maps to nothing in the configuration.
TEST_F(SettingsFileTest, TheFileMapsToTheConfigurationAndBackKeepingWhatItDoesNotUse) {
  WriteFile(settings.GetPath(),
            "{\"api_token\": \"plain-token\", \"email\": \"a@b\", \"other\": {\"x\": \"kept\"},"
            " \"endpoint\": \"e\", \"client\": {\"widget\": {\"x\": \"1\", \"y\": \"2\"}}}");
  ptree config;
  config.put("screen.quality", "90");
  config.put("account.email", "old@b");
  // The read merges into the given configuration: email is overwritten, while screen.quality,
  // absent from the file, stays.
  settings.GetLocal(config);
  EXPECT_EQ(config.get<std::string>("account.api_token"), "plain-token");
  EXPECT_EQ(config.get<std::string>("account.email"), "a@b");
  EXPECT_EQ(config.get<std::string>("account.endpoint"), "e");
  EXPECT_EQ(config.get<std::string>("client.widget.x"), "1");
  EXPECT_EQ(config.get<std::string>("screen.quality"), "90");
  EXPECT_FALSE(config.get_child_optional("other"));
  EXPECT_FALSE(config.get_child_optional("account.other"));

  config.put("client.widget.x", "5");
  config.put("client.widget.shown", "true");
  config.put("account.email", "new@b");
  // The store updates the existing file: other stays in place, shown is added after y,
  // screen.quality is not written, and the token is written protected.
  settings.SetLocal(config);
  EXPECT_EQ(FileWithoutToken(),
            "{\n"
            "    \"api_token\": \"<protected>\",\n"
            "    \"email\": \"new@b\",\n"
            "    \"other\":\n"
            "    {\n"
            "        \"x\": \"kept\"\n"
            "    },\n"
            "    \"endpoint\": \"e\",\n"
            "    \"client\":\n"
            "    {\n"
            "        \"widget\":\n"
            "        {\n"
            "            \"x\": \"5\",\n"
            "            \"y\": \"2\",\n"
            "            \"shown\": \"true\"\n"
            "        }\n"
            "    }\n"
            "}\n");
  EXPECT_EQ(ReadFile(settings.GetPath()).find("plain-token"), std::string::npos);
  ptree again;
  settings.GetLocal(again);
  // Reading back unprotects the token with the same key and binding.
  EXPECT_EQ(again.get<std::string>("account.api_token"), "plain-token");
}

TEST_F(SettingsFileTest, WithoutAFileNothingIsReadAndAStoreCreatesAPrivateFile) {
  ptree config;
  config.put("screen.quality", "90");
  const ptree before = config;
  // With no file the configuration is left as it was, and the read must not create the file.
  settings.GetLocal(config);
  EXPECT_EQ(config, before);
  EXPECT_FALSE(boost::filesystem::exists(settings.GetPath()));

  // The folder is opened wider first, so the expected 0700 afterwards shows the store narrowing an
  // existing folder's mode, as well as creating the file with 0600.
  chmod(folder.path.c_str(), 0755);
  ptree emailOnly;
  emailOnly.put("account.email", "a@b");
  settings.SetLocal(emailOnly);
  EXPECT_EQ(ReadFile(settings.GetPath()), "{\n    \"email\": \"a@b\"\n}\n");
  EXPECT_EQ(ModeOf(settings.GetPath()), 0600u);
  EXPECT_EQ(ModeOf(folder.path), 0700u);
}

TEST_F(SettingsFileTest, AStoreWithoutATokenKeepsTheStoredOne) {
  ptree signedIn;
  signedIn.put("account.api_token", "secret-token");
  settings.SetLocal(signedIn);
  const std::string stored = StoredToken();
  EXPECT_TRUE(Host::DataProtection::IsProtected(stored)) << stored;

  ptree signedOut;
  signedOut.put("account.email", "a@b");
  signedOut.put("client.widget.x", "3");
  // This configuration has no api_token, and the stored one must stay byte for byte, not be
  // removed or protected again.
  settings.SetLocal(signedOut);
  EXPECT_EQ(StoredToken(), stored);
}

TEST_F(SettingsFileTest, ATokenProtectedForAnotherUserIsNotUsedAndTheRestIsRead) {
  ptree config;
  config.put("account.api_token", "secret-token");
  config.put("account.email", "a@b");
  config.put("client.widget.x", "3");
  settings.SetLocal(config);
  const std::string stored = StoredToken();

  const SettingsFile elsewhere(folder.path, Protection("uid:1000 machine:beta"));
  ptree read;
  // The token protected under the other binding cannot be opened: exactly one error record, the
  // token left out, and every other value still read.
  const std::string output = Capture([&] { elsewhere.GetLocal(read); });
  EXPECT_EQ(Count(output, "[ERROR]"), 1) << output;
  EXPECT_NE(output.find("API token was protected for another user or machine"), std::string::npos);
  EXPECT_FALSE(read.get_child_optional("account.api_token"));
  EXPECT_EQ(read.get<std::string>("account.email"), "a@b");
  EXPECT_EQ(read.get<std::string>("client.widget.x"), "3");

  read.put("client.widget.x", "4");
  elsewhere.SetLocal(read);
  EXPECT_EQ(StoredToken(), stored) << "a token that cannot be opened is kept as it was";
}

// Empty, blank, not JSON, cut short, a bare string, a bare number, text after the object, and a
// raw control byte in a string.
TEST_F(SettingsFileTest, AnUnreadableFileCountsAsEmptyAndTheNextStoreReplacesIt) {
  const std::string contents[] = {"", "  \n", "not json", "{\"email\": ", "\"text\"", "42",
                                  "{\"email\": \"a\"} trailing", "{\"e\": \"\x01\"}"};
  for (const std::string& content : contents) {
    WriteFile(settings.GetPath(), content);
    ptree config;
    config.put("account.email", "mine@b");
    const ptree before = config;
    std::string output = Capture([&] { settings.GetLocal(config); });
    EXPECT_EQ(Count(output, "Corrupted settings file. Reseting to defaults."), 1) << content;
    EXPECT_EQ(config, before) << content;
    // The store reads the old file to merge into it, so the message appears again, and the file is
    // then replaced by the configuration alone.
    output = Capture([&] { settings.SetLocal(config); });
    EXPECT_EQ(Count(output, "Corrupted settings file. Reseting to defaults."), 1) << content;
    EXPECT_EQ(ReadFile(settings.GetPath()), "{\n    \"email\": \"mine@b\"\n}\n") << content;
  }
}

// Numbers, true, false and null are read as their source text, and an empty object as an empty
// string; the store writes them all back as strings, so their JSON types are not kept.
TEST_F(SettingsFileTest, LiteralsAreReadAsTextAndWrittenBackAsStrings) {
  WriteFile(settings.GetPath(),
            "{\"email\": 5, \"client\": {\"flag\": true, \"none\": null, \"n\": -1.5e3, \"e\": {}}}");
  ptree config;
  settings.GetLocal(config);
  EXPECT_EQ(config.get<std::string>("account.email"), "5");
  EXPECT_EQ(config.get<std::string>("client.flag"), "true");
  EXPECT_EQ(config.get<std::string>("client.none"), "null");
  EXPECT_EQ(config.get<std::string>("client.n"), "-1.5e3");
  EXPECT_EQ(config.get<std::string>("client.e"), "");
  settings.SetLocal(config);
  EXPECT_EQ(ReadFile(settings.GetPath()),
            "{\n"
            "    \"email\": \"5\",\n"
            "    \"client\":\n"
            "    {\n"
            "        \"flag\": \"true\",\n"
            "        \"none\": \"null\",\n"
            "        \"n\": \"-1.5e3\",\n"
            "        \"e\": \"\"\n"
            "    }\n"
            "}\n");
}

TEST_F(SettingsFileTest, ArraysEmptyAndDottedNamesInClientEndAndSurviveAStore) {
  WriteFile(settings.GetPath(),
            "{\"client\": {\"list\": [\"a\", \"b\"], \"objs\": [{\"k\": \"1\"}, {\"k\": \"2\"}],"
            " \"a.b\": \"dotted\", \"\": {\"z\": \"1\"}}}");
  ptree config;
  settings.GetLocal(config);
  EXPECT_EQ(config.get_child("client.list"), Array({ptree("a"), ptree("b")}));
  EXPECT_EQ(config.get_child("client.objs").size(), 2u);
  // A get path splits on dots, so these lookups expect the dotted name to be reachable as a then b
  // below client, and z, from the object under the empty name, directly below client.
  EXPECT_EQ(config.get<std::string>("client.a.b"), "dotted");
  EXPECT_EQ(config.get<std::string>("client.z"), "1");

  settings.SetLocal(config);
  const ptree stored = FromJson(ReadFile(settings.GetPath()));
  // Only the arrays are compared after the store: they must keep their elements and order.
  EXPECT_EQ(stored.get_child("client.list"), config.get_child("client.list"));
  EXPECT_EQ(stored.get_child("client.objs"), config.get_child("client.objs"));
  ptree reread;
  settings.GetLocal(reread);
  EXPECT_EQ(reread.get_child("client.list"), config.get_child("client.list"));
}

// Merging members into the widget, which the file holds as a value, gives a node JSON cannot hold;
// the error names the full path, and the file must stay exactly as it was.
TEST_F(SettingsFileTest, AFailedStoreLeavesTheOldFileAndNamesIt) {
  // A value in the file where the configuration has members: JSON cannot hold both.
  const std::string old = "{\"client\": {\"widget\": \"value\"}}";
  WriteFile(settings.GetPath(), old);
  ptree members;
  members.put("client.widget.x", "1");
  try {
    settings.SetLocal(members);
    ADD_FAILURE() << "no error";
  } catch (const json_parser_error& e) {
    EXPECT_EQ(std::string(e.what()), settings.GetPath().string() +
                                         ": ptree contains data that cannot be represented in JSON format");
  }
  EXPECT_EQ(ReadFile(settings.GetPath()), old);

  // The folder does not exist, and the store fails to open the file rather than creating that
  // folder.
  const SettingsFile nowhere(folder.path / "missing", protection);
  ptree email;
  email.put("account.email", "a@b");
  try {
    nowhere.SetLocal(email);
    ADD_FAILURE() << "no error";
  } catch (const json_parser_error& e) {
    EXPECT_EQ(std::string(e.what()), nowhere.GetPath().string() + ": cannot open file");
  }

  // A folder where the file should be: the new file cannot take its place.
  const SettingsFile blocked(folder.path / "blocked", protection);
  boost::filesystem::create_directories(blocked.GetPath());
  try {
    Capture([&] { blocked.SetLocal(email); });
    ADD_FAILURE() << "no error";
  } catch (const json_parser_error& e) {
    EXPECT_EQ(std::string(e.what()), blocked.GetPath().string() + ": write error");
  }
  // The blocked folder must hold only the folder standing in for the file, so the failed store
  // leaves no other file behind.
  EXPECT_EQ(std::distance(boost::filesystem::directory_iterator(folder.path / "blocked"),
                          boost::filesystem::directory_iterator()),
            1);
}

TEST_F(SettingsFileTest, TheDebugRecordsNameTheFolderQuoted) {
  const boost::filesystem::path odd = folder.path / "a&b\"c";
  boost::filesystem::create_directories(odd);
  const SettingsFile file(odd, protection);
  ptree config;
  // The whole path is quoted, each & is doubled and an embedded quote gets an & before it: a&b"c
  // becomes "a&&b&"c"; this assumes the temporary folder's own path has neither character.
  std::string expected = folder.path.string() + "/a&&b&\"c\"";
  const std::string read = Capture([&] { file.GetLocal(config); });
  EXPECT_NE(read.find("[DEBUG]"), std::string::npos);
  EXPECT_NE(read.find("Read local config\"" + expected), std::string::npos) << read;
  const std::string store = Capture([&] { file.SetLocal(config); });
  EXPECT_NE(store.find("Store local config\"" + expected), std::string::npos) << store;
}

// A writer killed at random moments of its stores never leaves a file that does not parse, and
// what it leaves is one of the stored configurations, whole.
TEST_F(SettingsFileTest, AWriterKilledDuringStoresNeverLeavesABrokenFile) {
  std::vector<ptree> variants(3);
  for (size_t i = 0; i < variants.size(); ++i) {
    variants[i].put("account.api_token", "token-" + std::to_string(i));
    // Emails of 100, 200 and 300 characters and values of 10, 20 and 30 make each variant's file a
    // different size, so a cut-off write cannot pass for a whole one.
    variants[i].put("account.email", std::string(100 * (i + 1), 'a' + static_cast<char>(i)));
    for (size_t n = 0; n < 100; ++n)  // the same members, so each store replaces them all
      variants[i].put("client.v" + std::to_string(n), std::string(10 * (i + 1), '0' + static_cast<char>(i)));
  }
  settings.SetLocal(variants[0]);  // the key exists before the writers start
  std::random_device seed;
  // The seed appears in every failure message, so a failing run can be repeated exactly.
  const unsigned seedValue = seed();
  std::mt19937 random(seedValue);
  std::uniform_int_distribution<int> delayUs(0, 15000);
  for (int round = 0; round < 25; ++round) {
    // Output still in the buffer would otherwise be written a second time by the child.
    std::cout.flush();
    const pid_t writer = fork();
    if (writer == 0) {
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, STDOUT_FILENO);  // the store's Debug records would only slow it down
      // The child stores the variants in turn without end; only SIGKILL stops it, so it never
      // returns into the test.
      for (size_t i = 0;; ++i) settings.SetLocal(variants[i % variants.size()]);
    }
    usleep(static_cast<useconds_t>(delayUs(random)));
    kill(writer, SIGKILL);
    // Reaping the writer ensures it has fully stopped before the file is read.
    waitpid(writer, nullptr, 0);

    ptree stored;
    std::istringstream in(ReadFile(settings.GetPath()));
    // The raw file must parse, whatever moment the kill hit.
    ASSERT_NO_THROW(SettingsFile::ReadJson(in, stored, "settings.json"))
        << "round " << round << ", seed " << seedValue;
    ptree config;
    settings.GetLocal(config);
    const std::string token = config.get<std::string>("account.api_token", "");
    ASSERT_EQ(token.compare(0, 6, "token-"), 0) << "round " << round << ", seed " << seedValue;
    // The digit after token- selects the variant, and the whole configuration must equal that one
    // variant, with no members mixed in from another.
    const ptree& expected = variants[std::stoul(token.substr(6))];
    EXPECT_EQ(config, expected) << "round " << round << ", seed " << seedValue;
  }
  // One store in the parent after every kill; the folder must then hold only settings.json,
  // whatever the killed writers left.
  settings.SetLocal(variants[1]);
  for (boost::filesystem::directory_iterator it(folder.path), end; it != end; ++it)
    EXPECT_EQ(it->path().filename(), "settings.json") << "left behind: " << it->path();
}

}  // namespace
