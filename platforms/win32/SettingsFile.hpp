// The settings file "settings.json" in the application folder and its mirror in the
// configuration tree: the account entries (the API token kept protected) and the "client" object.
#pragma once

#include <istream>
#include <memory>
#include <ostream>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree.hpp>

#include "platforms/host/DataProtection.hpp"

class SettingsFile {
 public:
  // `applicationFolder` holds the file; `protection` seals and opens the API token.
  SettingsFile(boost::filesystem::path applicationFolder,
               std::shared_ptr<const Host::DataProtection> protection);

  // Lays the file's account values and its "client" object over `config`; `stored`, when
  // given, is what the file is about to hold, and is read in its place.
  void GetLocal(boost::property_tree::ptree& config,
                const boost::property_tree::ptree* stored = nullptr) const;
  // Writes `config`'s account values and "client" subtree into the file, keeping everything
  // else the file holds. The file is replaced whole, so a failed store leaves the old one;
  // the failure is thrown as the JSON writer's error.
  void SetLocal(const boost::property_tree::ptree& config) const;
  // SetLocal in two steps: what the file holds once `config` is stored over `stored` (over the
  // file itself when null), thrown as the JSON writer's error when JSON cannot hold it; and
  // the writing of such a tree, which may wait on the disk.
  boost::property_tree::ptree Stored(const boost::property_tree::ptree& config,
                                     const boost::property_tree::ptree* stored = nullptr) const;
  void Write(const boost::property_tree::ptree& local) const;

  const boost::filesystem::path& GetPath() const { return m_file; }

  // The file's JSON form, byte for byte. Throws json_parser_error naming `filename`.
  static void WriteJson(std::ostream& out, const boost::property_tree::ptree& tree,
                        const std::string& filename);
  // Reads the JSON form (and any other JSON whose root is an object or an array); \u escapes
  // below 0x100 give back single bytes. Throws json_parser_error naming `filename`.
  static void ReadJson(std::istream& in, boost::property_tree::ptree& tree,
                       const std::string& filename);

 private:
  void ReadLocal(boost::property_tree::ptree& local) const;

  boost::filesystem::path m_folder;
  boost::filesystem::path m_file;
  std::shared_ptr<const Host::DataProtection> m_protection;
};
