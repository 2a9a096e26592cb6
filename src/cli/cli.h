// The kova program: what the command line adds to the library. Its option
// table and readers, the progress display, the exit statuses and the
// subcommands; nothing here is part of the library's interface.
#ifndef KOVA_CLI_H
#define KOVA_CLI_H

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace kova {

// Exit statuses of the program.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // a file, data or memory failure
constexpr int kExitUsage = 2;    // a command line the run cannot use

// Ends the process at once, with checkedExit(status).
// A deliberate stop leaves the run's data unreleased; ending with _Exit
// keeps the at-exit leak check of sanitizer builds from reporting that data
// as leaked, while a run that returns from main is still checked in full.
[[noreturn]] void stop(int status);
// Removes the temporaries of the outputs being written, prints "kova: " +
// message on standard error (after what standard output holds) and stops
// with `status`.
[[noreturn]] void stopWithMessage(const char* message, int status);

// Has the library report every output's temporary to the program, and
// installs handlers for SIGINT, SIGTERM, SIGHUP and SIGQUIT that remove
// those temporaries and then end the process by the same signal (status
// 128 + signal to the shell), with all four blocked while they run. Signals
// that are ignored stay ignored. SIGXFSZ is ignored: a file beyond the size
// limit fails its write and is cleaned up as any failed write.
void removeOutputsOnSignal();
// Removes the temporaries of the outputs being written, with the ending
// signals blocked meanwhile.
void removeLiveOutputs();

// The exit status of a run that ends with `status`, after flushing standard
// output: a run that would succeed but lost some of its standard output (a
// full disk, a closed descriptor) prints why and fails with kExitFailure.
int checkedExit(int status);
// Takes standard input, output and error where they are closed (with
// /dev/null, output and error for reading only, so that their writes still
// fail): a closed descriptor would otherwise be given to the next file
// opened, and messages written into it.
void holdStandardDescriptors();

// ---------------------------------------------------------------------------
// Paths of a command
// ---------------------------------------------------------------------------

// A file a command names: its path, how the command line names it
// ("SAMPLES", "--init") and what it is in messages ("dictionary file").
struct NamedPath {
  std::string path;
  std::string name;
  const char* what;
};

// "" or what is wrong: an output that is one of the inputs, or two outputs
// that are one file. A file is known by its device and inode, a new name by
// its folder and the name in it; an output by where its symbolic links
// lead, also when the file there does not exist yet. Devices, pipes and folders may take several
// outputs (they are written directly, never replaced).
std::string overlappingPaths(const std::vector<NamedPath>& inputs,
                             const std::vector<NamedPath>& outputs);
// Stops the run (a file failure, "cannot write <what> <path>: <reason>")
// unless `output` can be written: an existing file that may be written and
// is no folder, or a new name in a folder that exists and takes new files;
// a symbolic link in a sticky, world-writable folder must belong to this
// user or to the folder's owner.
void checkOutputPath(const NamedPath& output);
// Stops the run when `path` names a folder, pipe, socket or device; `why`
// says why a regular file is needed.
void requireRegularFile(const std::string& path, const std::string& why);

// ---------------------------------------------------------------------------
// Progress display
//
// One line on standard error, redrawn in place ("\r" and erase to the end of
// the line): the epoch, the fraction of the work done, samples per second and
// the time left. The clock is read only every so many steps, so that a step
// costs one decrement while the display is on; the line is redrawn at most
// four times a second.
// ---------------------------------------------------------------------------

struct ProgressDisplay {
  unsigned long long total = 0;     // steps of the whole run
  unsigned long long perEpoch = 1;  // steps of one epoch
  double started = 0.0;             // wall-clock seconds at the start
  double lastCheck = 0.0;           // when the clock was last read
  double lastDraw = -1.0;           // when the line was last drawn; < 0: never
  unsigned long long stride = 1;    // steps between two clock readings
  unsigned long long countdown = 1;
  bool shown = false;  // the line stands on the terminal now
};

void startProgress(ProgressDisplay& display, unsigned long long total, unsigned long long perEpoch);
// Called after every step, with the number of steps done.
void updateProgress(ProgressDisplay& display, unsigned long long done);
// Erases the line (before other output reaches the terminal, and at the end).
void clearProgress(ProgressDisplay& display);
// The text of the line after `done` of `total` steps in `seconds`.
std::string progressLine(unsigned long long done, unsigned long long total,
                         unsigned long long perEpoch, double seconds);

// ---------------------------------------------------------------------------
// Command-line options
//
// Options begin with "--" (or are "-h", read as "--help") and may stand
// anywhere; "--" ends them and every other argument is positional. A word of
// a single "-" and a letter ("-seed") is an unknown option, not a file name;
// "-" alone and negative numbers ("-3") are positional. A value follows its
// option as the next argument or after "=" ("--seed=7"). An option may have
// one entry per command in the table, each with its own help.
// ---------------------------------------------------------------------------

struct OptionSpec {
  const char* name;       // "--seed"
  const char* valueName;  // "S"; nullptr for an option without a value
  unsigned commands;      // bits of the commands that accept it (the caller's)
  const char* help;       // one line for the help text
};

struct CommandLine {
  std::vector<std::string> positionals;
  // (name, value) in the order given; the value is empty for a flag.
  std::vector<std::pair<std::string, std::string>> options;
};

// Splits argv[1..argc) by the table. Returns "" or what is wrong: an unknown
// option (a single-dash word included), a missing value, a value given to a
// flag.
std::string splitCommandLine(int argc, char* const* argv, const OptionSpec* specs, int specCount,
                             CommandLine& line);
// The first option given that `command` does not accept; "" when none.
std::string optionNotFor(const CommandLine& line, const OptionSpec* specs, int specCount,
                         unsigned command);
bool hasOption(const CommandLine& line, const char* name);
// The help lines of the options that `command` accepts: name and value,
// then the help text in a column of its own ("\n" in it starts a new line).
std::string optionHelp(const OptionSpec* specs, int specCount, unsigned command);

// Readers of option values: each stores the value and returns "" when `text`
// is a valid one, otherwise says what a value must be.
// A whole number from 0 to 4294967295, digits only.
std::string readSeed(const std::string& text, unsigned& value);
// A whole number from `least` to INT_MAX, digits only.
std::string readCount(const std::string& text, int least, int& value);
// A finite number at least 0, as strtod reads it, with nothing after it.
std::string readNonNegativeReal(const std::string& text, double& value);

// ---------------------------------------------------------------------------
// Interrupts during training
// ---------------------------------------------------------------------------

// From now on SIGINT, SIGTERM and SIGHUP (unless ignored) are only recorded,
// for the training run to save its checkpoint before it ends.
void deferInterrupts();
// The signal recorded since deferInterrupts(); 0 for none.
int pendingInterrupt();
// Ends the process by `signal` (status 128 + signal to the shell), with the
// handlers of removeOutputsOnSignal() in place again.
[[noreturn]] void endByInterrupt(int signal);

// Standard input copied to a temporary file without a name (in $TMPDIR,
// else /tmp), open for reading at its start; the file goes when it is
// closed or the process ends, however it ends.
std::FILE* spoolStandardInput();

// The subcommands "kova patches ..." and "kova atlas ...": argv[0] is the
// subcommand's name; each returns the exit status.
int patchesCommand(int argc, char** argv);
int atlasCommand(int argc, char** argv);

}  // namespace kova

#endif  // KOVA_CLI_H
