// Command-line options: splitting the arguments, reading option values.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli.h"
#include "kova/kova.h"

namespace kova {

namespace {

// Scans the table from the start and wants an exact match, so an abbreviated name is not found and
// the first of two equal entries wins. The result points into the caller's table.
const OptionSpec* findOption(const std::string& name, const OptionSpec* specs, int specCount) {
  for (int o = 0; o < specCount; ++o)
    if (name == specs[o].name) return &specs[o];
  return nullptr;
}

// "-seed", "-x": a word that stands where an option may and is meant as
// one. "-" alone and numbers such as "-3" are not.
bool singleDashOption(const std::string& argument) {
  return argument.size() >= 2 && argument[0] == '-' && argument[1] != '-' &&
         !std::isdigit(static_cast<unsigned char>(argument[1])) && argument[1] != '.';
}

bool allDigits(const std::string& text) {
  // Without this check an empty text would pass the loop and be read by strtoul as 0.
  if (text.empty()) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// A whole number of decimal digits only (no sign, no blanks) up to `most`.
bool readWhole(const std::string& text, unsigned long most, unsigned long& value) {
  // The digits are checked first because strtoul alone would skip leading blanks and accept a
  // sign, turning "-1" into a huge number.
  if (!allDigits(text)) return false;
  // strtoul sets errno only on failure, so an ERANGE left by an earlier call would refuse a good
  // number.
  errno = 0;
  unsigned long v = std::strtoul(text.c_str(), nullptr, 10);
  if (errno == ERANGE || v > most) return false;
  value = v;
  return true;
}

}  // namespace

// Appends to `line` as it goes and returns "" or the message for the first bad word; after a
// message, `line` still holds what came before it.
std::string splitCommandLine(int argc, char* const* argv, const OptionSpec* specs, int specCount,
                             CommandLine& line) {
  bool optionsEnded = false;
  for (int a = 1; a < argc; ++a) {
    std::string argument = argv[a];
    if (optionsEnded || argument.compare(0, 2, "--") != 0) {
      if (argument == "-h" && !optionsEnded) {
        line.options.emplace_back("--help", "");
      } else if (!optionsEnded && singleDashOption(argument)) {
        return "unknown option " + argument + " (options begin with --)";
      } else {
        line.positionals.push_back(argument);
      }
      continue;
    }
    if (argument == "--") {
      optionsEnded = true;
      continue;
    }
    // Only the first '=' divides, so "--a=b=c" gives the name "--a" and the value "b=c". Without
    // one, `equals` is npos and substr takes the whole word.
    std::size_t equals = argument.find('=');
    std::string name = argument.substr(0, equals);
    const OptionSpec* spec = findOption(name, specs, specCount);
    if (spec == nullptr) return "unknown option " + name;
    if (spec->valueName == nullptr) {
      if (equals != std::string::npos)
        return name.append(" takes no value, got '") + argument + "'";
      line.options.emplace_back(name, "");
    } else if (equals != std::string::npos) {
      line.options.emplace_back(name, argument.substr(equals + 1));
    } else if (a + 1 < argc) {
      // The next word is the value whatever it looks like, even "--" or another option; advancing
      // `a` keeps it from being read again.
      line.options.emplace_back(name, argv[++a]);
    } else {
      return name + " needs a value (" + spec->valueName + ")";
    }
  }
  return "";
}

// `command` is a bit mask. An option passes if any table entry of its name shares a bit with it;
// otherwise its name is returned, and "" means that all passed.
std::string optionNotFor(const CommandLine& line, const OptionSpec* specs, int specCount,
                         unsigned command) {
  for (const auto& option : line.options) {
    bool accepted = false;
    for (int o = 0; o < specCount && !accepted; ++o)
      accepted = option.first == specs[o].name && (specs[o].commands & command) != 0;
    if (!accepted) return option.first;
  }
  return "";
}

bool hasOption(const CommandLine& line, const char* name) {
  for (const auto& option : line.options)
    if (option.first == name) return true;
  return false;
}

std::string optionHelp(const OptionSpec* specs, int specCount, unsigned command) {
  const std::size_t column = 24;
  const std::string indent(column, ' ');
  std::string help;
  for (int o = 0; o < specCount; ++o) {
    if ((specs[o].commands & command) == 0) continue;
    std::string left = std::string("  ") + specs[o].name;
    if (specs[o].valueName != nullptr) left += std::string(" ") + specs[o].valueName;
    help += left;
    // A left part of 23 characters gets one blank and its help on the same line; one of 24 or more
    // leaves no gap, so the help starts on the next line.
    if (left.size() < column) {
      help.append(column - left.size(), ' ');
    } else {
      help += '\n';
      help += indent;
    }
    for (const char* c = specs[o].help; *c != '\0'; ++c) {
      help += *c;
      if (*c == '\n') help += indent;
    }
    help += "\n";
  }
  return help;
}

std::string readSeed(const std::string& text, unsigned& value) {
  unsigned long v = 0;
  if (!readWhole(text, 4294967295ul, v)) return "expected a whole number from 0 to 4294967295";
  value = static_cast<unsigned>(v);
  return "";
}

// `least` must not be negative: the cast would make it larger than any count. `value` is set only
// on success.
std::string readCount(const std::string& text, int least, int& value) {
  unsigned long v = 0;
  if (!readWhole(text, INT_MAX, v) || v < static_cast<unsigned long>(least))
    return "expected a whole number from " + std::to_string(least) + " to " +
           std::to_string(INT_MAX);
  value = static_cast<int>(v);
  return "";
}

std::string readNonNegativeReal(const std::string& text, double& value) {
  const char* start = text.c_str();
  char* end = nullptr;
  // strtod would skip leading blanks, so such text is turned away here; `end` then stays null and
  // fails the test below.
  double v = (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
                 ? NAN
                 : std::strtod(start, &end);
  // Trailing characters leave `end` short of the text's end, as in "1.5x". The finite test also
  // refuses "nan", "inf" and overflow such as "1e400".
  if (end != start + text.size() || !std::isfinite(v) || v < 0)
    return "expected a finite number at least 0";
  value = v == 0.0 ? 0.0 : v;  // -0 reads as 0
  return "";
}

}  // namespace kova
