// The entry-file sub-commands: entries, show, add and delete.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "app/Commands.h"
#include "library/CompEntries.h"
#include "shell/CommonClasses.h"

namespace zb::app {
namespace {

struct TEntryOptions {
  std::string File;
  std::string Entry;
  std::string Info;
  bool Count = false;
  bool Compress = false;
};

// Keeps the file manager's use count of a collection for one command.
class TOpenCollection {
 public:
  TOpenCollection(const std::string& fileName, bool texts)
      : FCollection(texts ? FileManager().OpenWithTexts(fileName) : FileManager().Open(fileName)) {}
  ~TOpenCollection() { FileManager().Release(FCollection); }
  TOpenCollection(const TOpenCollection&) = delete;
  TOpenCollection& operator=(const TOpenCollection&) = delete;
  TEntryCollection& operator*() { return FCollection; }
  TEntryCollection* operator->() { return &FCollection; }

 private:
  TEntryCollection& FCollection;
};

// Holds SIGINT, SIGTERM and SIGHUP while a file is replaced, so that an
// interruption takes effect before the temporary file is written or after the
// new file is in place, never in between (SIGKILL cannot be held: the target is
// then still whole, only a temporary file may be left beside it).
class THoldSignals {
 public:
  THoldSignals() {
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTERM);
    sigaddset(&held, SIGHUP);
    sigprocmask(SIG_BLOCK, &held, &FPrevious);
  }
  ~THoldSignals() { sigprocmask(SIG_SETMASK, &FPrevious, nullptr); }
  THoldSignals(const THoldSignals&) = delete;
  THoldSignals& operator=(const THoldSignals&) = delete;

 private:
  sigset_t FPrevious;
};

// One line per entry: name, information text, compressed, 1-based line of
// the body, title. Tabs and line ends inside the fields become blanks.
std::string Field(std::string text) {
  for (char& c : text)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  return text;
}

void ListEntries(const TEntryOptions& options) {
  TOpenCollection collection(options.File, true);
  TScopedLock lock(collection->CriticalSection());
  if (options.Count) {
    WriteOut(std::to_string(collection->Count()) + "\n");
    return;
  }
  std::string out;
  for (int i = 0; i < collection->Count(); ++i) {
    TEntryData& entry = collection->Items(i);
    out += Field(entry.Name) + "\t" + Field(entry.Info) + "\t" + (entry.Compressed() ? "yes" : "no") + "\t" +
           std::to_string(entry.Line + 1) + "\t" + Field(entry.Title()) + "\n";
  }
  WriteOut(out);
}

void ShowEntry(const TEntryOptions& options) {
  TEntryStream stream(options.File, options.Entry);
  WriteOut(stream.Text());
}

std::string ReadStandardInput() {
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (count > 0) {
      text.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0) {
      return text;
    } else if (errno != EINTR) {
      throw std::runtime_error("Could not read the standard input");
    }
  }
}

void AddEntry(const TEntryOptions& options) {
  if (!IsValidEntryName(options.Entry))
    throw EEntryError(FormatText("Invalid entry name '%s'", options.Entry.c_str()));
  std::string body = ReadStandardInput();
  TEntryStoreMode mode = options.Compress ? TEntryStoreMode::Compressed : TEntryStoreMode::Plain;
  std::string name;
  struct stat st;
  if (::stat(options.File.c_str(), &st) == 0) {
    // No lock is held around the write: subscribers are told with none held.
    TOpenCollection collection(options.File, false);
    name = collection->UniqueName(options.Entry);
    THoldSignals hold;
    collection->AddEntry(body, name, mode, options.Info);
  } else {
    // A new file: created by the write itself, so a failed command leaves none.
    TEntryFile file(options.File);
    file.Parse();
    name = options.Entry;
    THoldSignals hold;
    file.AddEntry(body, name, mode, options.Info);
  }
  WriteOut(name + "\n");
}

void DeleteEntry(const TEntryOptions& options) {
  TOpenCollection collection(options.File, false);
  int index = collection->IndexOf(options.Entry);
  if (index < 0)
    throw EEntryError(FormatText("Could not open '%s' in '%s'", options.Entry.c_str(), options.File.c_str()));
  THoldSignals hold;
  collection->DeleteEntry(index);
}

// Runs a command; its errors go to standard error with exit code 1.
void Run(TCommandContext& context, void (*command)(const TEntryOptions&), const TEntryOptions& options) {
  RunCommand(context, [&] {
    command(options);
    return 0;
  });
}

}  // namespace

void RegisterEntryCommands(CLI::App& app, TCommandContext& context) {
  auto options = std::make_shared<TEntryOptions>();

  CLI::App* entries = app.add_subcommand(
      "entries", "List the entries of an entry file: name, information text, compressed, line, title");
  entries->add_option("FILE", options->File, "Entry file")->required();
  entries->add_flag("--count", options->Count, "Print only the number of entries");
  entries->callback([&context, options] { Run(context, ListEntries, *options); });

  CLI::App* show = app.add_subcommand("show", "Print the text of an entry");
  show->add_option("FILE", options->File, "Entry file")->required();
  show->add_option("ENTRY", options->Entry, "Entry name")->required();
  show->callback([&context, options] { Run(context, ShowEntry, *options); });

  CLI::App* add = app.add_subcommand("add", "Append standard input as an entry (a free name is chosen)");
  add->add_option("FILE", options->File, "Entry file (created when missing)")->required();
  add->add_option("NAME", options->Entry, "Entry name")->required();
  add->add_option("--info", options->Info, "Information text written in parentheses after the name");
  add->add_flag("--compress", options->Compress, "Store the text compressed");
  add->callback([&context, options] { Run(context, AddEntry, *options); });

  CLI::App* remove = app.add_subcommand("delete", "Remove an entry from an entry file");
  remove->add_option("FILE", options->File, "Entry file")->required();
  remove->add_option("ENTRY", options->Entry, "Entry name")->required();
  remove->callback([&context, options] { Run(context, DeleteEntry, *options); });
}

}  // namespace zb::app
