// ALSA PCM plugin "zel": the board codec's capture and playback on a host.
//
// libasound loads this module for every snd_pcm_open of a device of type
// "zel" (the board's "default", see board/emu/alsa_pcm.cpp). It behaves like
// a codec on a clock: the hardware pointer moves with the monotonic clock at
// the granted rate, one whole period at a time, and a poll descriptor (a
// timerfd armed with the period) wakes the application for every period.
// Capture hears a WAV file or a generated test signal; playback writes what
// is played into a WAV file. S16_LE only, 1 or 2 channels, 8000..48000 Hz.
//
// Like a device, it reports an overrun when the application leaves a full
// buffer unread and an underrun when the buffer runs dry; the frames of the
// time lost are lost (capture goes on with the sound of the present).
//
// Configuration fields: "settings" (the settings file, board/alsa/
// pcm_settings.h, read at every open; the fault again at every prepare) and
// "playback" (the WAV file the played frames are appended to).
//
// Beside the playback file ("x.wav") the plugin keeps "x.times": one line for
// every period that has begun to play, "<frame> <µs>": the number of the
// period's first frame in the WAV file (from 0) and the wall-clock time
// (CLOCK_REALTIME, µs) at which that frame reached the speaker. A period
// that a pause broke gets a second line when the stream goes on: the frame
// it goes on with and when that frame reached the speaker (without it, the
// frames after the pause would read as heard before it). A period dropped
// before it played (snd_pcm_drop, a reset) gets no line, though its frames
// are in the WAV file. Sync can be measured from these two files.
//
// Both files are written by a writer thread of the open (board/emu/
// queued_writer.h), never in the application's call: a slow disk makes the
// files late, not the sound. The writer holds a bounded amount; when it is
// full the call waits, and the times file ends in "#" lines that tell each
// wait. Both are opened beneath the board's root ("root" field) without
// following a link.
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "board/alsa/beneath.h"
#include "board/alsa/pcm_settings.h"
#include "board/alsa/test_signal.h"
#include "board/emu/queued_writer.h"

namespace {

using board::emu::QueuedWriter;
using board::emu::TimesFile;
using board::emu::WaitReport;
using board::sound::PcmFault;
using board::sound::PcmSettings;
using board::sound::test_signal;

constexpr unsigned kPeriodBytesMin = 64;
constexpr unsigned kPeriodBytesMax = 128 * 1024;
constexpr unsigned kBufferBytesMax = 256 * 1024;
constexpr unsigned kPeriodsMin = 2;
constexpr unsigned kPeriodsMax = 1024;
// A capture file's samples are held in memory; a longer file is refused.
constexpr size_t kCaptureFileMaxBytes = 64u << 20;
constexpr uint32_t kWavHeaderBytes = 44;
// Sound the speaker's writer may hold for the disk: 20 s of 48 kHz stereo.
constexpr size_t kSpeakerQueueBytes = 4u << 20;

// The speaker's files as the writer's jobs write them.
struct SpeakerFiles {
  SpeakerFiles(int wav_fd, std::unique_ptr<TimesFile> t) : wav(wav_fd), times(std::move(t)) {}
  ~SpeakerFiles() {
    if (wav >= 0) close(wav);
  }
  int wav;
  std::unique_ptr<TimesFile> times;  // null when it could not be opened
  std::atomic<bool> failed{false};   // a write did not reach the disk
};

// Every writer of the module's opens, so that what they hold reaches the
// disk even when a program ends without closing its stream.
std::mutex& writers_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<QueuedWriter*>& writers() {
  static auto* w = new std::vector<QueuedWriter*>;
  return *w;
}
__attribute__((destructor)) void drain_writers() {
  std::lock_guard<std::mutex> lock(writers_mutex());
  for (QueuedWriter* w : writers()) w->drain();
}

struct Pcm {
  snd_pcm_ioplug_t io{};
  std::string root;  // the board's root, which the files lie beneath
  std::string settings_path;
  std::string playback_path;
  PcmSettings settings;

  // The capture file's samples (interleaved, file_channels wide); empty for
  // the test signal.
  std::vector<int16_t> file_samples;
  unsigned file_channels = 0;

  // Stream position: frames moved since the last start (prepare resets).
  uint64_t transferred = 0;
  bool running = false;
  timespec started{};
  // The clock's origin at the first start of this open: the signal is a
  // function of time since then, so frames lost to an overrun stay lost.
  bool origin_set = false;
  timespec origin{};
  uint64_t start_index = 0;  // signal frame index at the last start
  snd_pcm_uframes_t avail_min = 1;

  // The playback file and its times, written by the writer; the data
  // bytes the file will hold once the writer has written what it was given.
  std::shared_ptr<SpeakerFiles> speaker;
  std::unique_ptr<QueuedWriter> writer;
  uint64_t playback_bytes = 0;
  WaitReport waits;    // the application's waits for the writer
  std::string report;  // their text, as the times file ends
  // The periods written but not yet begun to play: (frame in the WAV file,
  // frame of the stream since prepare).
  std::deque<std::pair<uint64_t, uint64_t>> unplayed;
  // The last period that began to play, in the same two counts.
  bool have_begun = false;
  std::pair<uint64_t, uint64_t> begun{};
  int64_t started_wall_us = 0;  // CLOCK_REALTIME at the last start

  // A paused stream's clock stands still from this moment.
  bool paused = false;
  timespec paused_at{};

  ~Pcm() {
    if (!writer) return;
    std::lock_guard<std::mutex> lock(writers_mutex());
    std::erase(writers(), writer.get());
  }
};

Pcm* pcm_of(snd_pcm_ioplug_t* io) { return static_cast<Pcm*>(io->private_data); }

// ---- little helpers ---------------------------------------------------------

uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Reads a whole file; with a root, beneath it and through no link.
bool read_file(const std::string& path, std::string& out, size_t limit, const std::string* root = nullptr) {
  FILE* f = nullptr;
  if (root) {
    const int fd = board::sound::open_beneath_root(*root, path, O_RDONLY);
    if (fd >= 0 && !(f = fdopen(fd, "rb"))) close(fd);
  } else {
    f = fopen(path.c_str(), "rb");
  }
  if (!f) return false;
  out.clear();
  char chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
    if (out.size() + n > limit) {
      fclose(f);
      return false;
    }
    out.append(chunk, n);
  }
  bool ok = ferror(f) == 0;
  fclose(f);
  return ok;
}

void load_settings(Pcm* pcm) {
  std::string text;
  pcm->settings = read_file(pcm->settings_path, text, 1 << 16, &pcm->root) ? board::sound::parse_pcm_settings(text)
                                                                           : PcmSettings{};
}

int64_t ns_between(const timespec& a, const timespec& b) {
  return (static_cast<int64_t>(b.tv_sec) - a.tv_sec) * 1000000000LL + (b.tv_nsec - a.tv_nsec);
}

std::string times_path_of(const std::string& wav) {
  const std::string ext = ".wav";
  if (wav.size() > ext.size() && wav.compare(wav.size() - ext.size(), ext.size(), ext) == 0)
    return wav.substr(0, wav.size() - ext.size()) + ".times";
  return wav + ".times";
}

// ---- the microphone ---------------------------------------------------------

// Reads the samples of a 16-bit PCM WAV file; false (with a reason) when the
// file is missing, not such a file or too long. Every chunk length is
// checked against the file, so a damaged header cannot send a read astray.
bool load_capture_file(Pcm* pcm, const std::string& path) {
  std::string data;
  if (!read_file(path, data, kCaptureFileMaxBytes + 4096)) {
    SNDERR("cannot read the capture file %s", path.c_str());
    return false;
  }
  const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
  const size_t size = data.size();
  if (size < 12 || memcmp(p, "RIFF", 4) != 0 || memcmp(p + 8, "WAVE", 4) != 0) {
    SNDERR("%s is not a WAV file", path.c_str());
    return false;
  }
  bool have_fmt = false;
  unsigned channels = 0;
  size_t pos = 12;
  while (pos + 8 <= size) {
    uint32_t len = le32(p + pos + 4);
    size_t body = pos + 8;
    if (len > size - body) len = static_cast<uint32_t>(size - body);  // a stream cut short: keep what is there
    if (memcmp(p + pos, "fmt ", 4) == 0) {
      if (len < 16) break;
      uint16_t tag = le16(p + body);
      channels = le16(p + body + 2);
      uint16_t bits = le16(p + body + 14);
      if (tag != 1 || bits != 16 || channels < 1 || channels > 8) {
        SNDERR("%s: only 16-bit linear PCM is heard (tag %u, %u bits)", path.c_str(), tag, bits);
        return false;
      }
      have_fmt = true;
    } else if (memcmp(p + pos, "data", 4) == 0) {
      if (!have_fmt) break;
      size_t frames = len / (2u * channels);
      if (frames == 0) break;
      pcm->file_samples.resize(frames * channels);
      memcpy(pcm->file_samples.data(), p + body, frames * channels * 2);
      pcm->file_channels = channels;
      return true;
    }
    pos = body + len + (len & 1);
  }
  SNDERR("%s has no 16-bit PCM samples", path.c_str());
  return false;
}

int16_t captured_sample(const Pcm* pcm, uint64_t n, unsigned channel) {
  if (pcm->file_samples.empty()) return test_signal(n, pcm->io.rate, channel);
  // The file plays on a loop; a mono file is heard on both channels, a file
  // with more channels than the stream gives its first ones.
  const size_t frames = pcm->file_samples.size() / pcm->file_channels;
  const size_t frame = static_cast<size_t>(n % frames);
  const unsigned c = channel < pcm->file_channels ? channel : 0;
  return pcm->file_samples[frame * pcm->file_channels + c];
}

// ---- the speaker ------------------------------------------------------------

void wav_header(uint8_t* h, unsigned rate, unsigned channels, uint32_t data_bytes) {
  memcpy(h, "RIFF", 4);
  put32(h + 4, data_bytes + 36);
  memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  put16(h + 20, 1);
  put16(h + 22, static_cast<uint16_t>(channels));
  put32(h + 24, rate);
  put32(h + 28, rate * channels * 2);
  put16(h + 32, static_cast<uint16_t>(channels * 2));
  put16(h + 34, 16);
  memcpy(h + 36, "data", 4);
  put32(h + 40, data_bytes);
}

// Hands a job to the speaker's writer; a wait for room is told in the
// times file, before the WAV frame the job begins with.
void post_speaker_job(Pcm* pcm, size_t bytes, uint64_t frame, std::function<void()> job) {
  const int64_t waited = pcm->writer->post(bytes, std::move(job));
  if (waited <= 0) return;
  pcm->waits.add(frame, waited);
  pcm->report = pcm->waits.text("speaker file");
  if (pcm->speaker->times)
    pcm->writer->post(0, [files = pcm->speaker, report = pcm->report] { files->times->append("", report); });
}

// Appends number lines to the times file, through the writer.
void post_times(Pcm* pcm, const std::string& lines, uint64_t frame) {
  if (!pcm->speaker || !pcm->speaker->times) return;
  post_speaker_job(pcm, lines.size(), frame, [files = pcm->speaker, lines, report = pcm->report] {
    if (!files->times->append(lines, report)) files->failed = true;
  });
}

// The times file beside the WAV file: started afresh, or grown behind its
// own last number line (the report of an earlier stream's waits stays).
std::unique_ptr<TimesFile> open_times_file(Pcm* pcm, bool append, std::string* kept_report) {
  const std::string path = times_path_of(pcm->playback_path);
  const int fd = board::sound::open_beneath_root(pcm->root, path, O_RDWR | O_CREAT | (append ? 0 : O_TRUNC));
  if (fd < 0) {
    SNDERR("cannot open the playback times file %s", path.c_str());
    return nullptr;
  }
  std::string text;
  char chunk[65536];
  ssize_t n;
  off_t at = 0;
  while (append && (n = pread(fd, chunk, sizeof chunk, at)) > 0) {
    text.append(chunk, static_cast<size_t>(n));
    at += n;
  }
  size_t end = text.size();
  if (!text.empty() && text[0] == '#') {
    end = 0;
  } else if (size_t hash = text.find("\n#"); hash != std::string::npos) {
    end = hash + 1;
  }
  *kept_report = text.substr(end);
  return std::make_unique<TimesFile>(fd, static_cast<off_t>(end), text.size() - end);
}

// Opens the playback file for appending: an existing file of the same
// format grows, any other file is started afresh.
int open_playback_file(Pcm* pcm) {
  // What the writer holds for the file before goes into it first.
  if (pcm->writer) pcm->writer->drain();
  pcm->speaker.reset();
  const int fd = board::sound::open_beneath_root(pcm->root, pcm->playback_path, O_RDWR | O_CREAT);
  if (fd < 0) {
    const int err = errno;
    SNDERR("cannot open the playback file %s", pcm->playback_path.c_str());
    return -err;
  }
  uint8_t old[kWavHeaderBytes];
  uint8_t want[kWavHeaderBytes];
  wav_header(want, pcm->io.rate, pcm->io.channels, 0);
  struct stat st {};
  bool append = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= static_cast<off_t>(kWavHeaderBytes) &&
                pread(fd, old, kWavHeaderBytes, 0) == static_cast<ssize_t>(kWavHeaderBytes) &&
                memcmp(old, want, 4) == 0 && memcmp(old + 8, want + 8, 32) == 0;
  uint64_t data_bytes = 0;
  if (append) {
    data_bytes = static_cast<uint64_t>(st.st_size) - kWavHeaderBytes;
    data_bytes -= data_bytes % (2u * pcm->io.channels);
  } else if (ftruncate(fd, 0) != 0 || pwrite(fd, want, kWavHeaderBytes, 0) != static_cast<ssize_t>(kWavHeaderBytes)) {
    close(fd);
    return -EIO;
  }
  pcm->playback_bytes = data_bytes;
  // The times file follows the WAV file: it grows with it or starts afresh.
  std::string kept;
  std::unique_ptr<TimesFile> times = open_times_file(pcm, append, &kept);
  pcm->speaker = std::make_shared<SpeakerFiles>(fd, std::move(times));
  pcm->waits = WaitReport{};
  pcm->report = kept;
  pcm->unplayed.clear();
  pcm->have_begun = false;
  return 0;
}

// Appends interleaved frames and brings the header's sizes up to date, so
// the file is a valid WAV file after every write (the writer writes the
// samples first, then the sizes that take them in).
int append_playback(Pcm* pcm, std::vector<int16_t> samples) {
  if (!pcm->speaker) return -EBADFD;
  if (pcm->speaker->failed) return -EIO;
  const size_t bytes = samples.size() * 2;
  if (pcm->playback_bytes + bytes > 0xFFFFFFFFull - 36) return -ENOSPC;  // a WAV file ends at 4 GiB
  const uint64_t offset = kWavHeaderBytes + pcm->playback_bytes;
  pcm->playback_bytes += bytes;
  const uint32_t data_bytes = static_cast<uint32_t>(pcm->playback_bytes);
  const uint64_t frame = (offset - kWavHeaderBytes) / (2u * pcm->io.channels);
  post_speaker_job(pcm, bytes, frame, [files = pcm->speaker, samples = std::move(samples), bytes, offset, data_bytes] {
    uint8_t sizes[4];
    bool ok = pwrite(files->wav, samples.data(), bytes, static_cast<off_t>(offset)) == static_cast<ssize_t>(bytes);
    put32(sizes, data_bytes + 36);
    ok = ok && pwrite(files->wav, sizes, 4, 4) == 4;
    put32(sizes, data_bytes);
    ok = ok && pwrite(files->wav, sizes, 4, 40) == 4;
    if (!ok) files->failed = true;
  });
  return 0;
}

// ---- the clock --------------------------------------------------------------

// The stream's clock: the monotonic time, standing still while paused.
timespec stream_now(const Pcm* pcm) {
  if (pcm->paused) return pcm->paused_at;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now;
}

// Frames in ns (not negative) nanoseconds at rate, rounded down; whole
// seconds first, so the product stays in 64 bits for any time.
uint64_t frames_in(int64_t ns, uint32_t rate) {
  const uint64_t t = static_cast<uint64_t>(ns);
  return t / 1000000000 * rate + t % 1000000000 * rate / 1000000000;
}

// Frames the device has moved since the start, in whole periods.
uint64_t device_frames(const Pcm* pcm) {
  if (!pcm->running) return 0;
  timespec now = stream_now(pcm);
  int64_t ns = ns_between(pcm->started, now);
  if (ns < 0) ns = 0;
  uint64_t frames = frames_in(ns, pcm->io.rate);
  return frames - frames % pcm->io.period_size;
}

// Writes the time of every written period whose first frame has begun to
// play; with forget, the rest (never to be played) are dropped.
void settle_period_times(Pcm* pcm, bool forget) {
  if (pcm->running) {
    timespec now = stream_now(pcm);
    int64_t ns = ns_between(pcm->started, now);
    const uint64_t playing = ns < 0 ? 0 : frames_in(ns, pcm->io.rate);
    std::string lines;
    int64_t first = -1;
    while (!pcm->unplayed.empty() && pcm->unplayed.front().second <= playing) {
      const auto [file_frame, stream_frame] = pcm->unplayed.front();
      pcm->unplayed.pop_front();
      pcm->have_begun = true;
      pcm->begun = {file_frame, stream_frame};
      const int64_t at = pcm->started_wall_us + static_cast<int64_t>(stream_frame * 1000000ull / pcm->io.rate);
      char line[64];
      snprintf(line, sizeof line, "%llu %lld\n", static_cast<unsigned long long>(file_frame),
               static_cast<long long>(at));
      lines += line;
      first = first < 0 ? static_cast<int64_t>(file_frame) : first;
    }
    if (!lines.empty()) post_times(pcm, lines, static_cast<uint64_t>(first));
  }
  if (forget) {
    pcm->unplayed.clear();
    pcm->have_begun = false;
  }
}

int arm_timer(Pcm* pcm, bool on) {
  itimerspec spec{};
  if (on) {
    uint64_t ns = static_cast<uint64_t>(pcm->io.period_size) * 1000000000ull / pcm->io.rate;
    if (ns == 0) ns = 1;
    spec.it_interval.tv_sec = static_cast<time_t>(ns / 1000000000ull);
    spec.it_interval.tv_nsec = static_cast<long>(ns % 1000000000ull);
    spec.it_value = spec.it_interval;
  }
  return timerfd_settime(pcm->io.poll_fd, 0, &spec, nullptr) == 0 ? 0 : -errno;
}

// Frames the application may move now (capture: to read, playback: to
// write), or -EPIPE once the buffer overran or ran dry.
snd_pcm_sframes_t frames_ready(Pcm* pcm) {
  const uint64_t buffer = pcm->io.buffer_size;
  if (!pcm->running) {
    if (pcm->io.stream == SND_PCM_STREAM_CAPTURE) return 0;
    return static_cast<snd_pcm_sframes_t>(pcm->transferred < buffer ? buffer - pcm->transferred : 0);
  }
  const uint64_t hw = device_frames(pcm);
  if (pcm->io.stream == SND_PCM_STREAM_CAPTURE) {
    if (hw >= pcm->transferred + buffer) return -EPIPE;
    return static_cast<snd_pcm_sframes_t>(hw - pcm->transferred);
  }
  if (hw >= pcm->transferred) {
    // Draining ends here, when the last frame has been played: no underrun.
    if (pcm->io.state == SND_PCM_STATE_DRAINING) return static_cast<snd_pcm_sframes_t>(buffer);
    return -EPIPE;
  }
  return static_cast<snd_pcm_sframes_t>(buffer - (pcm->transferred - hw));
}

// ---- callbacks --------------------------------------------------------------

int zel_start(snd_pcm_ioplug_t* io) {
  Pcm* pcm = pcm_of(io);
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (!pcm->origin_set) {
    pcm->origin = now;
    pcm->origin_set = true;
  }
  pcm->start_index = frames_in(ns_between(pcm->origin, now), io->rate);
  pcm->started = now;
  timespec wall{};
  clock_gettime(CLOCK_REALTIME, &wall);
  pcm->started_wall_us = static_cast<int64_t>(wall.tv_sec) * 1000000 + wall.tv_nsec / 1000;
  pcm->running = true;
  return arm_timer(pcm, true);
}

// Like a codec's pause: the hardware pointer stops where it is, and the
// frames still queued play when the stream goes on.
int zel_pause(snd_pcm_ioplug_t* io, int enable) {
  Pcm* pcm = pcm_of(io);
  if (!pcm->running || (enable != 0) == pcm->paused) return 0;
  if (enable) {
    settle_period_times(pcm, false);
    clock_gettime(CLOCK_MONOTONIC, &pcm->paused_at);
    pcm->paused = true;
    return arm_timer(pcm, false);
  }
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t stood = ns_between(pcm->paused_at, now);
  const int64_t before_ns = ns_between(pcm->started, pcm->paused_at);
  const uint64_t at_pause = before_ns < 0 ? 0 : frames_in(before_ns, io->rate);
  // The stream's start moves on by the pause, on both clocks.
  int64_t start_ns = static_cast<int64_t>(pcm->started.tv_sec) * 1000000000LL + pcm->started.tv_nsec + stood;
  pcm->started.tv_sec = static_cast<time_t>(start_ns / 1000000000LL);
  pcm->started.tv_nsec = static_cast<long>(start_ns % 1000000000LL);
  pcm->started_wall_us += stood / 1000;
  pcm->paused = false;
  // The rest of the period the pause broke reaches the speaker from now.
  const uint64_t period = io->period_size ? io->period_size : 1;
  if (pcm->have_begun && at_pause >= pcm->begun.second && at_pause < pcm->begun.second + period &&
      at_pause < pcm->transferred) {
    const int64_t at = pcm->started_wall_us + static_cast<int64_t>(at_pause * 1000000ull / io->rate);
    const uint64_t frame = pcm->begun.first + (at_pause - pcm->begun.second);
    char line[64];
    snprintf(line, sizeof line, "%llu %lld\n", static_cast<unsigned long long>(frame), static_cast<long long>(at));
    post_times(pcm, line, frame);
  }
  return arm_timer(pcm, true);
}

int zel_stop(snd_pcm_ioplug_t* io) {
  Pcm* pcm = pcm_of(io);
  settle_period_times(pcm, true);
  pcm->running = false;
  pcm->paused = false;
  // A stream drained to its end has played all it will: its files hold it
  // all once the drain returns. (A drop, as for a seek, does not wait.)
  if (io->state == SND_PCM_STATE_DRAINING && pcm->writer) pcm->writer->drain();
  return arm_timer(pcm, false);
}

snd_pcm_sframes_t zel_pointer(snd_pcm_ioplug_t* io) {
  Pcm* pcm = pcm_of(io);
  if (io->stream == SND_PCM_STREAM_PLAYBACK) settle_period_times(pcm, false);
  snd_pcm_sframes_t ready = frames_ready(pcm);
  if (ready < 0) return ready;
  // The position in the buffer: capture has filled `ready` frames past the
  // application, playback has played up to `buffer - ready` frames behind it.
  uint64_t hw = io->stream == SND_PCM_STREAM_CAPTURE
                    ? pcm->transferred + static_cast<uint64_t>(ready)
                    : pcm->transferred - (io->buffer_size - static_cast<uint64_t>(ready));
  return static_cast<snd_pcm_sframes_t>(hw % io->buffer_size);
}

// The frames still ahead of the speaker, to the frame, as a codec tells
// them: the pointer moves in whole periods, the sound does not. (Capture:
// the frames captured and not yet read.)
int zel_delay(snd_pcm_ioplug_t* io, snd_pcm_sframes_t* delayp) {
  Pcm* pcm = pcm_of(io);
  if (io->stream == SND_PCM_STREAM_CAPTURE) {
    const snd_pcm_sframes_t ready = frames_ready(pcm);
    if (ready < 0) return static_cast<int>(ready);
    *delayp = ready;
    return 0;
  }
  uint64_t played = 0;
  if (pcm->running) {
    const int64_t ns = ns_between(pcm->started, stream_now(pcm));
    played = ns < 0 ? 0 : frames_in(ns, io->rate);
  }
  *delayp = static_cast<snd_pcm_sframes_t>(played < pcm->transferred ? pcm->transferred - played : 0);
  return 0;
}

// Address of one sample of an area (S16 only).
int16_t* sample_at(const snd_pcm_channel_area_t& a, snd_pcm_uframes_t frame) {
  return reinterpret_cast<int16_t*>(static_cast<char*>(a.addr) + (a.first + frame * a.step) / 8);
}

snd_pcm_sframes_t zel_transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas, snd_pcm_uframes_t offset,
                               snd_pcm_uframes_t size) {
  Pcm* pcm = pcm_of(io);
  if (io->stream == SND_PCM_STREAM_CAPTURE) {
    if (pcm->settings.fault == PcmFault::Read) return -EIO;
    const uint64_t first = pcm->start_index + pcm->transferred;
    for (snd_pcm_uframes_t f = 0; f < size; ++f)
      for (unsigned c = 0; c < io->channels; ++c) *sample_at(areas[c], offset + f) = captured_sample(pcm, first + f, c);
  } else {
    const uint64_t file_first = pcm->playback_bytes / (2u * io->channels);
    std::vector<int16_t> frames(size * io->channels);
    for (snd_pcm_uframes_t f = 0; f < size; ++f)
      for (unsigned c = 0; c < io->channels; ++c) frames[f * io->channels + c] = *sample_at(areas[c], offset + f);
    int err = append_playback(pcm, std::move(frames));
    if (err < 0) return err;
    // Every period that starts in these frames is timed when it plays.
    const uint64_t period = io->period_size ? io->period_size : 1;
    for (uint64_t j = (pcm->transferred + period - 1) / period * period; j < pcm->transferred + size; j += period)
      pcm->unplayed.emplace_back(file_first + (j - pcm->transferred), j);
  }
  pcm->transferred += size;
  return static_cast<snd_pcm_sframes_t>(size);
}

int zel_close(snd_pcm_ioplug_t* io) {
  Pcm* pcm = pcm_of(io);
  if (io->poll_fd >= 0) close(io->poll_fd);
  settle_period_times(pcm, true);
  delete pcm;  // the writer writes what it holds, then the files close
  return 0;
}

int zel_hw_params(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t*) {
  if (io->stream == SND_PCM_STREAM_PLAYBACK) return open_playback_file(pcm_of(io));
  return 0;
}

int zel_sw_params(snd_pcm_ioplug_t* io, snd_pcm_sw_params_t* params) {
  snd_pcm_uframes_t avail_min = 1;
  if (snd_pcm_sw_params_get_avail_min(params, &avail_min) == 0) pcm_of(io)->avail_min = avail_min ? avail_min : 1;
  return 0;
}

int zel_prepare(snd_pcm_ioplug_t* io) {
  Pcm* pcm = pcm_of(io);
  settle_period_times(pcm, true);
  pcm->running = false;
  pcm->paused = false;
  pcm->transferred = 0;
  load_settings(pcm);
  if (pcm->avail_min == 0 || pcm->avail_min > io->buffer_size) pcm->avail_min = io->period_size;
  return arm_timer(pcm, false);
}

int zel_poll_revents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds, unsigned short* revents) {
  Pcm* pcm = pcm_of(io);
  uint64_t ticks;
  if (nfds >= 1 && (pfd[0].revents & POLLIN)) {
    ssize_t r = read(io->poll_fd, &ticks, sizeof ticks);  // clears the period tick
    (void)r;
  }
  *revents = 0;
  if (io->state == SND_PCM_STATE_XRUN) {
    *revents = POLLERR;
    return 0;
  }
  snd_pcm_sframes_t ready = frames_ready(pcm);
  const unsigned short ok = io->stream == SND_PCM_STREAM_CAPTURE ? POLLIN : POLLOUT;
  if (ready < 0)
    *revents = ok | POLLERR;
  else if (static_cast<snd_pcm_uframes_t>(ready) >= pcm->avail_min || !pcm->running)
    *revents = ok;
  return 0;
}

const snd_pcm_ioplug_callback_t kCallbacks = [] {
  snd_pcm_ioplug_callback_t cb{};
  cb.start = zel_start;
  cb.stop = zel_stop;
  cb.pause = zel_pause;
  cb.pointer = zel_pointer;
  cb.delay = zel_delay;
  cb.transfer = zel_transfer;
  cb.close = zel_close;
  cb.hw_params = zel_hw_params;
  cb.sw_params = zel_sw_params;
  cb.prepare = zel_prepare;
  cb.poll_revents = zel_poll_revents;
  return cb;
}();

int set_constraints(Pcm* pcm) {
  snd_pcm_ioplug_t* io = &pcm->io;
  static const unsigned kAccess[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_RW_NONINTERLEAVED,
                                     SND_PCM_ACCESS_MMAP_INTERLEAVED};
  static const unsigned kFormats[] = {SND_PCM_FORMAT_S16_LE};
  int err;
  if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 3, kAccess)) < 0) return err;
  if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, kFormats)) < 0) return err;
  if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, board::sound::kPcmChannelsMax)) < 0)
    return err;
  if (pcm->settings.rates.empty())
    err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, board::sound::kPcmRateMin,
                                          board::sound::kPcmRateMax);
  else
    err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_RATE, static_cast<unsigned>(pcm->settings.rates.size()),
                                        pcm->settings.rates.data());
  if (err < 0) return err;
  if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, kPeriodBytesMin, kPeriodBytesMax)) < 0)
    return err;
  if ((err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, kPeriodBytesMin * kPeriodsMin,
                                             kBufferBytesMax)) < 0)
    return err;
  return snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, kPeriodsMin, kPeriodsMax);
}

}  // namespace

extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(zel) {
  (void)root;
  const char* board_root = nullptr;
  const char* settings = nullptr;
  const char* playback = nullptr;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) continue;
    const char** slot = strcmp(id, "settings") == 0   ? &settings
                        : strcmp(id, "playback") == 0 ? &playback
                        : strcmp(id, "root") == 0     ? &board_root
                                                      : nullptr;
    if (!slot) {
      SNDERR("Unknown field %s", id);
      return -EINVAL;
    }
    if (snd_config_get_string(n, slot) < 0) {
      SNDERR("%s must be a string", id);
      return -EINVAL;
    }
  }
  if (!settings || !*settings || !playback || !*playback) {
    SNDERR("the zel PCM plugin needs a settings file and a playback file");
    return -EINVAL;
  }

  Pcm* pcm = new Pcm{};
  pcm->root = board_root ? board_root : "";
  pcm->settings_path = settings;
  pcm->playback_path = playback;
  if (stream == SND_PCM_STREAM_PLAYBACK) {
    pcm->writer = std::make_unique<QueuedWriter>(kSpeakerQueueBytes);
    std::lock_guard<std::mutex> lock(writers_mutex());
    writers().push_back(pcm->writer.get());
  }
  load_settings(pcm);
  if (pcm->settings.fault == PcmFault::Open) {
    delete pcm;
    return -EBUSY;
  }
  if (stream == SND_PCM_STREAM_CAPTURE && !pcm->settings.capture_file.empty() &&
      !load_capture_file(pcm, pcm->settings.capture_file)) {
    delete pcm;
    return -EINVAL;
  }

  snd_pcm_ioplug_t& io = pcm->io;
  io.version = SND_PCM_IOPLUG_VERSION;
  io.name = "ZEL dash-cam audio codec (emulated)";
  io.flags = SND_PCM_IOPLUG_FLAG_MONOTONIC;
  io.poll_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  io.poll_events = POLLIN;  // a timerfd is readable when a period has passed
  io.mmap_rw = 0;
  io.callback = &kCallbacks;
  io.private_data = pcm;
  if (io.poll_fd < 0) {
    int err = -errno;
    delete pcm;
    return err;
  }

  int err = snd_pcm_ioplug_create(&io, name, stream, mode);
  if (err < 0) {
    close(io.poll_fd);
    delete pcm;
    return err;
  }
  err = set_constraints(pcm);
  if (err < 0) {
    snd_pcm_ioplug_delete(&io);  // runs zel_close
    return err;
  }
  *pcmp = io.pcm;
  return 0;
}

SND_PCM_PLUGIN_SYMBOL(zel);

}  // extern "C"
