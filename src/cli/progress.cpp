// The progress display on standard error.
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "cli.h"
#include "kova/kova.h"

namespace kova {

namespace {

// The steady clock does not jump when the system time is set; only differences between two
// readings mean anything.
double wallSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// "1:05:09" or "5:09".
std::string clockText(double seconds) {
  // Rounding comes before the split into fields, so 59.7 seconds gives "1:00" and not "0:60".
  unsigned long long s = static_cast<unsigned long long>(std::llround(seconds));
  char text[48];
  if (s >= 3600)
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(text, sizeof text, "%llu:%02llu", s / 60, s % 60);
  return text;
}

// A line as wide as the terminal or wider would wrap, and "\r" could no
// longer take the cursor back to its start.
void fitToTerminal(std::string& line) {
  struct winsize size;
  // The query fails when standard error is not a terminal; the line then keeps its full length.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return;
  if (line.size() >= size.ws_col) line.resize(size.ws_col - 1u);
}

constexpr double kRedrawSeconds = 0.25;
constexpr double kCheckSeconds = 0.02;  // aim: the clock read about this often
constexpr unsigned long long kLongestStride = 1ull << 20;

}  // namespace

// `perEpoch` must not be 0 and `done` must not exceed `total`, as the unsigned subtraction would
// wrap. With 250 of 1000 done after 5 seconds, the rate is 50 samples/s and "0:15" is left.
std::string progressLine(unsigned long long done, unsigned long long total,
                         unsigned long long perEpoch, double seconds) {
  unsigned long long epochs = (total + perEpoch - 1) / perEpoch;
  unsigned long long epoch = done / perEpoch + 1;
  // At the end of a run of whole epochs the division goes one too far: 80 done of 80, at 40 per
  // epoch, gives 3 and is held to 2.
  if (epoch > epochs) epoch = epochs;
  char text[160];
  int length = std::snprintf(
      text, sizeof text, "epoch %llu/%llu  %5.1f%%", epoch, epochs,
      total == 0 ? 100.0 : 100.0 * static_cast<double>(done) / static_cast<double>(total));
  if (done > 0 && seconds > 0.0 && length > 0) {
    double rate = static_cast<double>(done) / seconds;
    std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length),
                  "  %.0f samples/s  %s left", rate,
                  clockText(static_cast<double>(total - done) / rate).c_str());
  }
  return text;
}

void startProgress(ProgressDisplay& display, unsigned long long total,
                   unsigned long long perEpoch) {
  display = ProgressDisplay();
  display.total = total;
  display.perEpoch = perEpoch > 0 ? perEpoch : 1;
  display.started = display.lastCheck = wallSeconds();
}

void updateProgress(ProgressDisplay& display, unsigned long long done) {
  // Between clock readings a call costs one decrement, so this can stand in a tight loop.
  if (--display.countdown != 0) return;
  // Readings under 0.01 seconds apart double the stride and those over 0.08 halve it; the gap
  // between the two limits keeps it from swinging back and forth.
  double now = wallSeconds();
  // Keep the clock readings about kCheckSeconds apart whatever a step costs.
  if (now - display.lastCheck < kCheckSeconds / 2 && display.stride < kLongestStride)
    display.stride *= 2;
  else if (now - display.lastCheck > kCheckSeconds * 4 && display.stride > 1)
    display.stride /= 2;
  display.countdown = display.stride;
  display.lastCheck = now;
  // A negative `lastDraw` lets the line be drawn without waiting out the redraw interval.
  if (display.lastDraw >= 0 && now - display.lastDraw < kRedrawSeconds) return;
  display.lastDraw = now;
  std::string line = progressLine(done, display.total, display.perEpoch, now - display.started);
  fitToTerminal(line);
  // The escape sequence erases to the end of the line, so a shorter text leaves no tail of a
  // longer one.
  std::fprintf(stderr, "\r%s\033[K", line.c_str());
  std::fflush(stderr);
  display.shown = true;
}

void clearProgress(ProgressDisplay& display) {
  // Nothing is written unless a line is showing, so repeated calls do no harm.
  if (!display.shown) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  display.shown = false;
}

}  // namespace kova
