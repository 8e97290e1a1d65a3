// gathertide: installs the prepared collections of "QM Temp/" into the master database.
//
// Usage: gathertide [--drive DIR] [--registry FILE] [--help]
// Without --drive the drive root is the mount point of the file system holding the program.

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "installer/gathertide_form.h"
#include "platform/os.h"

namespace {

constexpr const char* kUsage =
    "Usage: gathertide [--drive DIR] [--registry FILE]\n"
    "Installs the prepared collections found in DIR/QM Temp into the master database\n"
    "DIR/QM Base/Collections.adb, then removes DIR/QM Temp.\n"
    "\n"
    "  --drive DIR      the root that holds \"QM Temp\" and \"QM Base\" (default: the mount\n"
    "                   point of the file system the program is on)\n"
    "  --registry FILE  the machine settings file (default: /etc/quenmark/registry.ini)\n"
    "  --help           show this text\n";

}  // namespace

int main(int argc, char** argv) {
  std::string drive;
  std::string registry = vev::TRegistry::kDefaultMachineFile;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if ((arg == "--drive" || arg == "--registry") && i + 1 < argc) {
      (arg == "--drive" ? drive : registry) = argv[++i];
      continue;
    }
    std::fprintf(stderr, "gathertide: unknown or incomplete option '%s'\n%s", arg.c_str(), kUsage);
    return 2;
  }

  vev::TConsoleInterface ui;
  vev::TApplication application(ui);
  try {
    const std::string programFolder = vev::ProgramFolder();
    if (drive.empty()) drive = vev::MountPointOf(programFolder);
    if (!vev::DirectoryExists(drive)) {
      std::fprintf(stderr, "gathertide: drive root '%s' is not a folder\n", drive.c_str());
      return 2;
    }
    vev::TGathertideForm form(ui, programFolder, drive, registry);
    const int status = application.Run(form);
    application.Terminate();
    return status;
  } catch (const std::exception& e) {
    ui.ShowError(e.what());
    return 1;
  }
}
