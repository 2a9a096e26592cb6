// Fast reading and writing of the numbers of the matrix text files.
//
// The reader takes the file in large blocks and scans each number with the
// rules of fscanf("%lf") (which characters it takes, and where it stops or
// fails), then converts the scanned text with std::from_chars, falling back
// to strtod (which fscanf itself uses) for everything from_chars does not
// take the same way: a leading '+', hexadecimal, infinities, NaN, values out
// of range. The writer formats with std::to_chars in fixed notation, which
// gives the exact, correctly rounded text of fprintf("%.Nlf"). The same
// block writer writes the feature file of sparse codes and Matrix Market.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "block.h"
#include "formats.h"
#include "internal.h"
#include "kernels.h"
#include "kova/kova.h"

namespace kova {

namespace {

constexpr std::size_t kBlockBytes = 256 * 1024;
// The reader keeps at least this many unread bytes in its block where the
// file has them, so that a number of usual length is scanned in place.
constexpr std::size_t kLookahead = 128;

// A file read block by block; block[position, end) are the unread bytes.
struct Source {
  std::FILE* file;
  char* block;
  std::size_t position;
  std::size_t end;
  bool ended;  // the file has no bytes beyond `end`
  // Characters taken after a "nan" that turned out not to be its
  // "(chars)": the start of the next word, which no number begins with.
  std::string afterNan;
};

// Moves the unread bytes to the front and fills the block behind them.
void refill(Source& in) {
  std::size_t unread = in.end - in.position;
  std::memmove(in.block, in.block + in.position, unread);
  in.position = 0;
  in.end = unread;
  while (!in.ended && in.end < kBlockBytes) {
    std::size_t got = std::fread(in.block + in.end, 1, kBlockBytes - in.end, in.file);
    in.end += got;
    if (got == 0) in.ended = true;
  }
}

// The next character without taking it, or EOF.
inline int peekChar(Source& in) {
  if (in.position == in.end) {
    if (in.ended) return EOF;
    refill(in);
    if (in.position == in.end) return EOF;
  }
  return static_cast<unsigned char>(in.block[in.position]);
}

inline void takeChar(Source& in) { ++in.position; }

// White space as isspace() has it in the C locale.
inline bool isSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool isDigit(int c) { return c >= '0' && c <= '9'; }
inline bool isHexDigit(int c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline int lower(int c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// Takes the characters of `word` (lower case) in any case, up to the first
// that does not match.
bool takeWord(Source& in, const char* word, std::string& text) {
  for (; *word != '\0'; ++word) {
    int c = peekChar(in);
    if (c == EOF || lower(c) != *word) return false;
    takeChar(in);
    text.push_back(static_cast<char>(c));
  }
  return true;
}

// After "nan": the form nan(chars) of C's numbers (letters, digits and '_'
// between the parentheses), taken whole as strtod takes it. A "(" without
// its ")" is not part of the number: "nan" alone is the value, as strtod
// and fscanf read it, and what was taken from the "(" on goes to
// in.afterNan, where the next value starts.
void takeNanChars(Source& in, std::string& text) {
  if (peekChar(in) != '(') return;
  std::string chars;
  int c;
  do {
    chars.push_back(static_cast<char>(peekChar(in)));
    takeChar(in);
    c = peekChar(in);
  } while (c != EOF && (isDigit(c) || (lower(c) >= 'a' && lower(c) <= 'z') || c == '_'));
  if (c != ')') {
    in.afterNan = std::move(chars);
    return;
  }
  takeChar(in);
  text += chars;
  text.push_back(')');
}

// The usual case in place: a number that starts with a digit, or with '-'
// or '.' and a digit or '.', converted by from_chars and followed by white
// space (or the end of the file). fscanf's scan stops at that same white
// space and takes the same characters, so the value is the same; anything
// else is left to scanNumber's character-by-character scan.
bool readPlainDecimal(Source& in, double* value) {
  if (in.end - in.position < kLookahead && !in.ended) refill(in);
  const char* first = in.block + in.position;
  const char* last = in.block + in.end;
  char c = *first;
  bool leadsNumber = isDigit(c) || ((c == '-' || c == '.') && last - first > 1 &&
                                    (isDigit(first[1]) || first[1] == '.'));
  if (!leadsNumber) return false;
  double converted;
  std::from_chars_result result = std::from_chars(first, last, converted);
  if (result.ec != std::errc()) return false;
  if (result.ptr == last ? !in.ended : !isSpace(static_cast<unsigned char>(*result.ptr)))
    return false;
  *value = converted;
  in.position = static_cast<std::size_t>(result.ptr - in.block);
  return true;
}

// Scans one number as fscanf("%lf") does: after white space, an optional
// sign, then "nan" (or nan(chars) as strtod reads it), "inf" or
// "infinity" in any case, or hexadecimal digits after "0x", or decimal
// digits, each with one point and an exponent whose
// marker needs a digit before it. The scan takes the longest run of such
// characters; the text it took is then converted as a whole, and only a
// text of which no prefix is a number is a failure. Returns 1 for a value,
// 0 for a failure (`text` then holds what the scan took of the word), EOF
// at the end of the file.
int scanNumber(Source& in, std::string& text, double* value) {
  if (!in.afterNan.empty()) {
    text = std::move(in.afterNan);
    in.afterNan.clear();
    return 0;
  }
  int c;
  while ((c = peekChar(in)) != EOF && isSpace(c)) takeChar(in);
  if (c == EOF) return EOF;
  if (readPlainDecimal(in, value)) return 1;
  text.clear();
  std::size_t sign = 0;
  if (c == '+' || c == '-') {
    text.push_back(static_cast<char>(c));
    sign = 1;
    takeChar(in);
    if ((c = peekChar(in)) == EOF) return 0;
  }
  bool hexadecimal = false;
  if (lower(c) == 'n') {
    if (!takeWord(in, "nan", text)) return 0;
    takeNanChars(in, text);
  } else if (lower(c) == 'i') {
    if (!takeWord(in, "inf", text)) return 0;
    if (lower(peekChar(in)) == 'i' && !takeWord(in, "inity", text)) return 0;
  } else {
    bool digit = false, point = false, exponent = false;
    char exponentMarker = 'e';
    if (c == '0') {
      text.push_back('0');
      takeChar(in);
      c = peekChar(in);
      if (lower(c) == 'x') {
        text.push_back(static_cast<char>(c));
        takeChar(in);
        c = peekChar(in);
        hexadecimal = true;
        exponentMarker = 'p';
      } else {
        digit = true;
      }
    }
    for (;; takeChar(in), c = peekChar(in)) {
      if (isDigit(c) || (hexadecimal && !exponent && isHexDigit(c))) {
        digit = true;
      } else if (exponent && lower(text.back()) == exponentMarker && (c == '-' || c == '+')) {
      } else if (digit && !exponent && lower(c) == exponentMarker) {
        exponent = point = true;
      } else if (!point && c == '.') {
        point = true;
      } else {
        break;
      }
      text.push_back(static_cast<char>(c));
    }
    if (text.size() == sign || (hexadecimal && text.size() == sign + 2)) return 0;
    if (!hexadecimal) {
      // from_chars takes a '-' but no '+'.
      const char* first = text.c_str() + (sign == 1 && text[0] == '+' ? 1 : 0);
      std::from_chars_result result = std::from_chars(first, text.c_str() + text.size(), *value);
      if (result.ec == std::errc()) return 1;
    }
  }
  char* stop = nullptr;
  double converted = std::strtod(text.c_str(), &stop);
  if (stop == text.c_str()) return 0;
  *value = converted;
  return 1;
}

// The word (at most 40 characters) whose start a failed scan took as
// `taken`, the rest read from the reader's position: the whole word where
// the value stood, as fscanf("%40s") finds it there.
std::string describeWord(Source& in, std::string taken) {
  if (taken.size() > 40) taken.resize(40);
  int c;
  if (taken.empty())
    while ((c = peekChar(in)) != EOF && isSpace(c)) takeChar(in);
  while (taken.size() < 40 && (c = peekChar(in)) != EOF && !isSpace(c)) {
    taken.push_back(static_cast<char>(c));
    takeChar(in);
  }
  if (std::ferror(in.file)) return std::string("a read error (") + std::strerror(errno) + ")";
  if (taken.empty()) return "end of file";
  return quotedWord(taken);
}

}  // namespace

bool readValuesFast(std::FILE* file, double** set, int V, int L, std::uint64_t* done,
                    std::string* found) {
  ExactArithmetic exact;
  Source in{file, static_cast<char*>(allocate(kBlockBytes, 1, "read buffer")), 0, 0, false, {}};
  std::string text;
  text.reserve(64);
  bool complete = true;
  *done = static_cast<std::uint64_t>(V) * static_cast<std::uint64_t>(L);
  for (int i = 0; i < L && complete; ++i) {
    for (int j = 0; j < V; ++j) {
      int scanned = scanNumber(in, text, &set[j][i]);
      if (scanned == 1) continue;
      *done = static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(V) +
              static_cast<std::uint64_t>(j);
      *found = describeWord(in, scanned == 0 ? text : std::string());
      complete = false;
      break;
    }
  }
  std::free(in.block);
  return complete;
}

namespace {

// Text gathered in a block and written to the file in large pieces. The
// block keeps room for one more number of any magnitude (309 digits before
// the point) or line of Matrix Market whenever less than kBlockBytes are in
// use.
struct TextBlock {
  std::FILE* file;
  char* bytes;
  std::size_t used;
  std::size_t capacity;
  bool written;
};

TextBlock takeTextBlock(std::FILE* file, int decimals) {
  std::size_t capacity = kBlockBytes + 400 + static_cast<std::size_t>(decimals);
  return TextBlock{file, static_cast<char*>(allocate(capacity, 1, "write buffer")), 0, capacity,
                   true};
}

void flushBlock(TextBlock& out) {
  if (std::fwrite(out.bytes, 1, out.used, out.file) != out.used) out.written = false;
  out.used = 0;
}

inline void makeRoom(TextBlock& out) {
  if (out.used >= kBlockBytes) flushBlock(out);
}

// Writes what is left and releases the block; false when a write failed.
bool finishTextBlock(TextBlock& out) {
  if (out.written) flushBlock(out);
  std::free(out.bytes);
  return out.written;
}

template <class Value>
inline void appendNumber(TextBlock& out, Value value) {
  std::to_chars_result result =
      std::to_chars(out.bytes + out.used, out.bytes + out.capacity - 1, value);
  out.used = static_cast<std::size_t>(result.ptr - out.bytes);
}

// `value` as fprintf("%.<decimals>lf ") writes it.
inline void appendFixed(TextBlock& out, double value, int decimals) {
  std::to_chars_result result = std::to_chars(out.bytes + out.used, out.bytes + out.capacity - 1,
                                              value, std::chars_format::fixed, decimals);
  if (result.ec != std::errc()) {
    out.written = false;
    return;
  }
  out.used = static_cast<std::size_t>(result.ptr - out.bytes);
  out.bytes[out.used++] = ' ';
}

// The text appendFixed gives +0.0, its space included; empty when it has
// none. Leaves the block as it found it.
std::string zeroText(TextBlock& out, int decimals) {
  bool written = out.written;
  appendFixed(out, 0.0, decimals);
  std::string text = out.written ? std::string(out.bytes, out.used) : std::string();
  out.used = 0;
  out.written = written;
  return text;
}

// L lines of V values, valueAt(i, j) being entry i of vector j; the lines
// in order and, within a line, the vectors in order.
template <class ValueAt>
bool writeColumns(std::FILE* file, int V, int L, int decimals, ValueAt valueAt) {
  ExactArithmetic exact;
  TextBlock out = takeTextBlock(file, decimals);
  // Codes are mostly zeros: the text of +0.0 is made once and copied.
  std::string zero = zeroText(out, decimals);
  for (int i = 0; i < L && out.written; ++i) {
    for (int j = 0; j < V && out.written; ++j) {
      makeRoom(out);
      double value = valueAt(i, j);
      if (value == 0.0 && !std::signbit(value) && !zero.empty()) {
        std::memcpy(out.bytes + out.used, zero.data(), zero.size());
        out.used += zero.size();
      } else {
        appendFixed(out, value, decimals);
      }
    }
    makeRoom(out);
    out.bytes[out.used++] = '\n';
  }
  return finishTextBlock(out);
}

}  // namespace

bool writeValuesFast(std::FILE* file, double** set, int V, int L, int decimals) {
  return writeColumns(file, V, L, decimals, [set](int i, int j) { return set[j][i]; });
}

namespace {

// Where a code's next nonzero is, and where its nonzeros end.
struct NonzeroCursor {
  const int* index;
  const int* end;
  const double* value;
};

}  // namespace

bool writeSparseText(std::FILE* file, const SparseCodes* codes, int decimals) {
  // Line k takes entry k of every code. Each code's nonzeros are taken once,
  // in order: the coordinate of its next one (K when none is left) waits in
  // a plain array beside its cursor, so a zero costs one comparison and the
  // codes' own blocks are read only at their nonzeros.
  int K = codes->K;
  std::size_t count = static_cast<std::size_t>(codes->N > 0 ? codes->N : 0);
  Block<int> nextBlock = takeBlock<int>(count, "write buffer");
  Block<NonzeroCursor> cursorBlock = takeBlock<NonzeroCursor>(count, "write buffer");
  int* next = nextBlock.get();
  NonzeroCursor* cursor = cursorBlock.get();
  for (int s = 0; s < codes->N; ++s) {
    const int* index = sparseIndices(codes, s);
    cursor[s] = NonzeroCursor{index, index + sparseCount(codes, s), sparseValues(codes, s)};
    next[s] = index == cursor[s].end ? K : *index;
  }
  return writeColumns(file, codes->N, K, decimals, [next, cursor, K](int k, int s) {
    if (next[s] != k) return 0.0;
    NonzeroCursor& at = cursor[s];
    next[s] = ++at.index == at.end ? K : *at.index;
    return *at.value++;
  });
}

bool writeMatrixMarket(std::FILE* file, const MatrixRows& matrix) {
  std::size_t columns = static_cast<std::size_t>(matrix.columns);
  int* indices = static_cast<int*>(allocate(columns, sizeof(int), "write buffer"));
  double* values = static_cast<double*>(allocate(columns, sizeof(double), "write buffer"));
  std::uint64_t nonzeros = 0;
  const int* rowIndices;
  const double* rowValues;
  for (int r = 0; r < matrix.rows; ++r)
    nonzeros += static_cast<std::uint64_t>(
        rowNonzeros(matrix, r, indices, values, &rowIndices, &rowValues));

  TextBlock out = takeTextBlock(file, 0);
  const char banner[] = "%%MatrixMarket matrix coordinate real general\n";
  std::memcpy(out.bytes, banner, sizeof banner - 1);
  out.used = sizeof banner - 1;
  appendNumber(out, matrix.rows);
  out.bytes[out.used++] = ' ';
  appendNumber(out, matrix.columns);
  out.bytes[out.used++] = ' ';
  appendNumber(out, nonzeros);
  out.bytes[out.used++] = '\n';
  for (int r = 0; r < matrix.rows && out.written; ++r) {
    int count = rowNonzeros(matrix, r, indices, values, &rowIndices, &rowValues);
    for (int n = 0; n < count; ++n) {
      makeRoom(out);
      appendNumber(out, r + 1);
      out.bytes[out.used++] = ' ';
      appendNumber(out, rowIndices[n] + 1);
      out.bytes[out.used++] = ' ';
      // 17 significant digits read back to the same double, as %.17g.
      std::to_chars_result result =
          std::to_chars(out.bytes + out.used, out.bytes + out.capacity - 1, rowValues[n],
                        std::chars_format::general, 17);
      out.used = static_cast<std::size_t>(result.ptr - out.bytes);
      out.bytes[out.used++] = '\n';
    }
  }
  std::free(indices);
  std::free(values);
  return finishTextBlock(out);
}

}  // namespace kova
