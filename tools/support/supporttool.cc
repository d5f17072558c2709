/*
 * Turns the command line into one support run: logs are gathered into a staging folder, named
 * folders are copied in beside them, the whole is zipped, and the archive is then sent, shown or
 * linked. runSupportTool sets that order, and each step works on what the one before left on disk.
 * Effects such as sending and opening a link go through the callbacks of SupportEnvironment, and a
 * callback that is not set is skipped.
 */
#include "tools/support/supporttool.h"

#include <sys/stat.h>
#include <zip.h>

#include <cstdio>
#include <filesystem>

#include "tools/waitdialog.h"

namespace kelvaron {

namespace fs = std::filesystem;

SupportOptions parseSupportOptions(const std::vector<std::string>& args) {
  SupportOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    const bool hasValue = i + 1 < args.size();
    if (word == "-s") {
      options.send = true;
    } else if (word == "-u") {
      options.openLink = true;
    } else if (word == "-o") {
      options.reveal = false;
    } else if (word == "-m") {
      if (hasValue) options.message = args[i + 1];
    } else if (word == "-e") {
      if (hasValue) options.email = args[i + 1];
    } else if (word == "-l") {
      // Folders add up over repeated options, while a second "-m", "-e" or "-f" replaces the
      // first.
      if (hasValue) options.extraFolders.push_back(args[i + 1]);
    } else if (word == "-f") {
      if (hasValue) options.archivePath = args[i + 1];
    }
  }
  return options;
}

std::string logReportLink(bool reported) {
  return std::string("kelvaron://") + kProductWebHost + "/in-app/log-report?success=" + (reported ? "1" : "0");
}

void copyExtraFolder(const std::string& folder, const std::string& destination) {
  std::error_code error;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error);
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string name = it->path().filename().string();
    const fs::file_type type = it->symlink_status().type();
    // Matched at each depth. A folder of this name also needs its recursion turned off, as
    // continue alone would still descend into it.
    if (name == "KelvaronLogs.backup" || name == "KelvaronLogs.json") {
      if (type == fs::file_type::directory) it.disable_recursion_pending();
      continue;
    }
    // For folder "/x" the entry "/x/a/b.txt" becomes "a/b.txt" under the destination, so equal
    // relative paths from two folders share one target.
    const fs::path target = fs::path(destination) / it->path().lexically_relative(folder);
    std::error_code ignored;
    if (type == fs::file_type::directory) {
      fs::create_directories(target, ignored);
    } else if (type == fs::file_type::regular) {
      copyRegularFile(it->path().string(), target.string());
    }
  }
}

bool writeZipArchive(const std::string& folder, const std::string& archive, std::string* error) {
  int code = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!zip) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    *error = zip_error_strerror(&ze);
    // The message belongs to ze, so it is copied out before this frees it.
    zip_error_fini(&ze);
    return false;
  }
  std::error_code walk_error;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, walk_error);
  for (; !walk_error && it != fs::recursive_directory_iterator(); it.increment(walk_error)) {
    const fs::file_type type = it->symlink_status().type();
    const std::string name = it->path().lexically_relative(folder).generic_string();
    if (type == fs::file_type::directory) {
      zip_dir_add(zip, name.c_str(), ZIP_FL_ENC_UTF_8);
    } else if (type == fs::file_type::regular) {
      zip_source_t* source = zip_source_file(zip, it->path().c_str(), 0, -1);
      if (!source) continue;
      // A successful add hands the source to the archive; after a failed one it is still ours to
      // free.
      if (zip_file_add(zip, name.c_str(), source, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) zip_source_free(source);
    }
  }
  // libzip reads the added files and writes the archive here, so the staging folder must stay as
  // it is until now. A failed close leaves zip allocated, hence the discard, which comes after its
  // message is copied.
  if (zip_close(zip) != 0) {
    *error = zip_strerror(zip);
    zip_discard(zip);
    return false;
  }
  // The logs are the user's: only the owner reads them.
  chmod(archive.c_str(), 0600);
  return true;
}

int runSupportTool(const SupportOptions& options, const SupportEnvironment& environment) {
  WaitDialog dialog("Please wait...");
  dialog.start();
  const std::string archive = options.archivePath.empty() ? environment.defaultArchivePath : options.archivePath;
  if (!runLogGen(environment.staging, environment.sources)) return 1;

  for (const std::string& folder : options.extraFolders) {
    std::error_code error;
    // Missing paths and plain files are passed over. A link to a folder is followed when named
    // here, unlike the links inside it.
    if (!fs::is_directory(folder, error)) continue;
    const std::string destination = environment.staging + "/ProgramData";
    fs::create_directories(destination, error);
    copyExtraFolder(folder, destination);
  }

  std::string error;
  if (!writeZipArchive(environment.staging, archive, &error)) {
    std::printf(" failed to create archive %s : %s\n", archive.c_str(), error.c_str());
  }

  bool reported = false;
  if (options.send && environment.sendReport) {
    reported = environment.sendReport(options.email.value_or(""), options.message.value_or(""), archive);
  }
  // From here reported also covers an archive that was shown: a refused report gives success=1
  // when revealed, but success=0 with "-o".
  if (options.reveal && !reported) {
    if (environment.reveal) environment.reveal(archive);
    reported = true;
  }
  if (options.openLink && environment.openLink) environment.openLink(logReportLink(reported));
  return 0;
}

}  // namespace kelvaron
