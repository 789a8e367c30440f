// ALSA control plugin "zel": the board codec's mixer controls on a host.
//
// libasound loads this module for every snd_ctl_open of a device of type
// "zel" (see the configuration that board_sound_setup writes). The control
// values live in a small state file under the board root, named by the
// "state" field of the configuration, so a value set through one open (the
// system's mixer) is what the next open (amixer, another program) reads.
// Writers take an exclusive lock on the file and readers a shared one.
//
// The control list, names and ranges are those of board/sound.h.
#include <alsa/asoundlib.h>
#include <alsa/control_external.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "board/alsa/beneath.h"
#include "board/sound.h"

namespace {

using board::sound::Control;
using board::sound::ControlType;
using board::sound::kControlCount;

// Serves each control request from a vector of element descriptions and a matching vector of
// values, both indexed by the key that libasound gets from zel_find_elem. The key is the element's
// numid less one. Reads first reload the values under a shared lock; writes go through store,
// which locks exclusively, reloads, changes one element and saves the whole file. The plugin's
// open function builds the card and hands it to libasound, and zel_close frees it.
struct Elem {
  char name[44];
  ControlType type;
  unsigned channels;
  long min, max, initial;
  const Control* control;  // nullptr for a plain codec register
};

// One open of the device. It is allocated on the heap and holds ext itself, so the address given
// to libasound stays good until zel_close deletes the card.
struct Card {
  snd_ctl_ext_t ext;
  std::string root;  // the board's root, which the state lies beneath
  std::string state_path;
  std::vector<Elem> elems;
  // values[key][channel], with one row for each entry of elems and one column for each of its
  // channels. It is only a copy of the state file as last loaded.
  std::vector<std::vector<long>> values;
};

// Index i always describes numid i + 1. A numid that find_control doesn't know still gets an
// entry, so the later ones keep their places: a gap at i = 6 becomes "Codec Register 07".
std::vector<Elem> make_elems() {
  std::vector<Elem> elems(kControlCount);
  for (unsigned i = 0; i < kControlCount; ++i) {
    Elem& e = elems[i];
    const Control* c = board::sound::find_control(i + 1);
    e.control = c;
    if (c) {
      snprintf(e.name, sizeof e.name, "%s", c->name);
      e.type = c->type;
      e.channels = c->channels;
      e.min = c->min;
      e.max = c->max;
      e.initial = c->initial;
    } else {
      snprintf(e.name, sizeof e.name, "Codec Register %02u", i + 1);
      e.type = ControlType::Integer;
      e.channels = 1;
      e.min = 0;
      e.max = board::sound::kRegisterMax;
      e.initial = 0;
    }
  }
  return elems;
}

void reset_values(Card& card) {
  card.values.assign(card.elems.size(), {});
  for (size_t i = 0; i < card.elems.size(); ++i) card.values[i].assign(card.elems[i].channels, card.elems[i].initial);
}

// The state file: one line per element, "numid value value ...". Unknown or
// malformed lines are skipped, so an older or damaged file degrades to the
// initial values of the elements it does not name.
void parse_state(Card& card, FILE* f) {
  // Starting from the initial values means that whatever the file leaves out or gives wrongly
  // needs no further handling.
  reset_values(card);
  char line[512];
  while (fgets(line, sizeof line, f)) {
    char* p = line;
    char* end = nullptr;
    unsigned long numid = strtoul(p, &end, 10);
    // Numids start at 1, so 0 is refused before it is used as an index. A negative number wraps to
    // a huge one in strtoul and fails the upper check.
    if (end == p || numid == 0 || numid > card.elems.size()) continue;
    const Elem& e = card.elems[numid - 1];
    std::vector<long>& v = card.values[numid - 1];
    p = end;
    for (unsigned ch = 0; ch < e.channels; ++ch) {
      long x = strtol(p, &end, 10);
      if (end == p) break;
      p = end;
      // A value out of range still uses up its channel's place. With two channels and a range of 0
      // to 31, "3 12 99" sets the first channel of numid 3 to 12 and leaves the second at its
      // initial value.
      if (x >= e.min && x <= e.max) v[ch] = x;
    }
  }
}

// Takes op (LOCK_SH or LOCK_EX) on a file beside the state file and returns the descriptor that
// holds it, or -1. The state file can't carry the lock itself: save_locked replaces it by rename,
// and a lock would stay with the old file while newcomers locked the new one.
int lock_file(const Card& card, int op) {
  std::string lock_path = card.state_path + ".lock";
  int fd = board::sound::open_beneath_root(card.root, lock_path, O_RDWR | O_CREAT);
  if (fd < 0) return -1;
  while (flock(fd, op) != 0) {
    // A signal can interrupt the wait for another holder; only other errors end it.
    if (errno != EINTR) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

void unlock_file(int fd) {
  if (fd >= 0) ::close(fd);  // closing drops the lock
}

// The state files are opened beneath the board's root, through no link.
FILE* open_state(const Card& card, const std::string& path, int flags, const char* mode) {
  const int fd = board::sound::open_beneath_root(card.root, path, flags);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, mode);
  // Once fdopen succeeds the stream owns the descriptor and fclose closes it; if it fails, the
  // descriptor is still ours.
  if (!f) ::close(fd);
  return f;
}

// Fills the values without locking, so that store can call it while it holds the exclusive lock. A
// file that can't be opened, as before the first save, gives the initial values.
void load_locked(Card& card) {
  FILE* f = open_state(card, card.state_path, O_RDONLY, "r");
  if (!f) {
    reset_values(card);
    return;
  }
  parse_state(card, f);
  fclose(f);
}

void load(Card& card) {
  int lk = lock_file(card, LOCK_SH);
  load_locked(card);
  unlock_file(lk);
}

// Writes every element to a ".tmp" file and renames it over the state file, so a reader finds
// either the old text or the new, never half of one. The temporary name is the same for all
// writers, which is why the caller must hold the exclusive lock.
int save_locked(const Card& card) {
  std::string tmp = card.state_path + ".tmp";
  FILE* f = open_state(card, tmp, O_WRONLY | O_CREAT | O_TRUNC, "w");
  if (!f) return -EIO;
  for (size_t i = 0; i < card.elems.size(); ++i) {
    fprintf(f, "%zu", i + 1);
    for (long v : card.values[i]) fprintf(f, " %ld", v);
    fputc('\n', f);
  }
  // The text is buffered, so a write error may show up only when fclose flushes it. The rename
  // must come after that.
  if (fclose(f) != 0) return -EIO;
  return rename(tmp.c_str(), card.state_path.c_str()) == 0 ? 0 : -EIO;
}

Card* card_of(snd_ctl_ext_t* ext) { return static_cast<Card*>(ext->private_data); }

// SND_CTL_EXT_KEY_NOT_FOUND is the largest key value, so it fails this test too.
bool valid_key(Card* card, snd_ctl_ext_key_t key) { return key < card->elems.size(); }

// ---- callbacks --------------------------------------------------------------

void zel_close(snd_ctl_ext_t* ext) {
  Card* card = card_of(ext);
  if (ext->poll_fd >= 0) ::close(ext->poll_fd);
  delete card;
}

int zel_elem_count(snd_ctl_ext_t* ext) { return static_cast<int>(card_of(ext)->elems.size()); }

int zel_elem_list(snd_ctl_ext_t* ext, unsigned int offset, snd_ctl_elem_id_t* id) {
  Card* card = card_of(ext);
  if (offset >= card->elems.size()) return -EINVAL;
  snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
  snd_ctl_elem_id_set_name(id, card->elems[offset].name);
  return 0;
}

snd_ctl_ext_key_t zel_find_elem(snd_ctl_ext_t* ext, const snd_ctl_elem_id_t* id) {
  Card* card = card_of(ext);
  unsigned numid = snd_ctl_elem_id_get_numid(id);
  // A numid, when given, decides alone: 1 gives key 0, and one past the end is not found even if
  // the name would match.
  if (numid > 0) return numid <= card->elems.size() ? numid - 1 : SND_CTL_EXT_KEY_NOT_FOUND;
  if (snd_ctl_elem_id_get_interface(id) != SND_CTL_ELEM_IFACE_MIXER || snd_ctl_elem_id_get_index(id) != 0)
    return SND_CTL_EXT_KEY_NOT_FOUND;
  const char* name = snd_ctl_elem_id_get_name(id);
  for (size_t i = 0; i < card->elems.size(); ++i)
    if (strcmp(card->elems[i].name, name) == 0) return i;
  return SND_CTL_EXT_KEY_NOT_FOUND;
}

int zel_get_attribute(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, int* type, unsigned int* acc, unsigned int* count) {
  Card* card = card_of(ext);
  if (!valid_key(card, key)) return -EINVAL;
  const Elem& e = card->elems[key];
  switch (e.type) {
    case ControlType::Integer: *type = SND_CTL_ELEM_TYPE_INTEGER; break;
    case ControlType::Boolean: *type = SND_CTL_ELEM_TYPE_BOOLEAN; break;
    case ControlType::Enumerated: *type = SND_CTL_ELEM_TYPE_ENUMERATED; break;
  }
  *acc = SND_CTL_EXT_ACCESS_READWRITE;
  *count = e.channels;
  return 0;
}

// Also answers for booleans, whose range comes from the control table like any other.
int zel_get_integer_info(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* imin, long* imax, long* istep) {
  Card* card = card_of(ext);
  if (!valid_key(card, key)) return -EINVAL;
  *imin = card->elems[key].min;
  *imax = card->elems[key].max;
  *istep = 1;
  return 0;
}

// max is the index of the last item, so a control with max 3 has 4 items.
int zel_get_enumerated_info(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, unsigned int* items) {
  Card* card = card_of(ext);
  if (!valid_key(card, key) || card->elems[key].type != ControlType::Enumerated) return -EINVAL;
  *items = static_cast<unsigned>(card->elems[key].max + 1);
  return 0;
}

int zel_get_enumerated_name(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, unsigned int item, char* name,
                            size_t name_max_len) {
  Card* card = card_of(ext);
  if (!valid_key(card, key) || card->elems[key].type != ControlType::Enumerated) return -EINVAL;
  const Elem& e = card->elems[key];
  // The item is checked against max before it indexes the name table, and a null entry there is
  // refused rather than printed.
  if (item > static_cast<unsigned>(e.max) || !e.control || !e.control->items[item]) return -EINVAL;
  snprintf(name, name_max_len, "%s", e.control->items[item]);
  return 0;
}

int zel_read_integer(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* value) {
  Card* card = card_of(ext);
  if (!valid_key(card, key) || card->elems[key].type == ControlType::Enumerated) return -EINVAL;
  load(*card);  // another open may have changed it since
  for (unsigned ch = 0; ch < card->elems[key].channels; ++ch) value[ch] = card->values[key][ch];
  return 0;
}

int zel_read_enumerated(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, unsigned int* items) {
  Card* card = card_of(ext);
  if (!valid_key(card, key) || card->elems[key].type != ControlType::Enumerated) return -EINVAL;
  load(*card);
  for (unsigned ch = 0; ch < card->elems[key].channels; ++ch) items[ch] = static_cast<unsigned>(card->values[key][ch]);
  return 0;
}

// Stores the values of one element; like the codec driver, a value outside
// the element's range is refused. 1 when something changed, 0 when not.
int store(Card* card, snd_ctl_ext_key_t key, const std::vector<long>& v) {
  const Elem& e = card->elems[key];
  for (long x : v)
    if (x < e.min || x > e.max) return -EINVAL;
  int lk = lock_file(*card, LOCK_EX);
  // save_locked writes all elements, so the others must be fresh. Without this reload, a program
  // that set one control would put back old values of those another program had changed since.
  load_locked(*card);
  bool changed = card->values[key] != v;
  card->values[key] = v;
  // An unchanged value costs no file write. The comparison is with what the file held just now,
  // not with what this open last read.
  int r = changed ? save_locked(*card) : 0;
  unlock_file(lk);
  if (r < 0) return r;
  return changed ? 1 : 0;
}

int zel_write_integer(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* value) {
  Card* card = card_of(ext);
  if (!valid_key(card, key) || card->elems[key].type == ControlType::Enumerated) return -EINVAL;
  std::vector<long> v(value, value + card->elems[key].channels);
  return store(card, key, v);
}

int zel_write_enumerated(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, unsigned int* items) {
  Card* card = card_of(ext);
  if (!valid_key(card, key) || card->elems[key].type != ControlType::Enumerated) return -EINVAL;
  std::vector<long> v(items, items + card->elems[key].channels);
  return store(card, key, v);
}

// No events are ever produced, so there is nothing to turn on or off. A change made through
// another open shows at the next read.
void zel_subscribe_events(snd_ctl_ext_t*, int) {}

int zel_read_event(snd_ctl_ext_t*, snd_ctl_elem_id_t*, unsigned int*) { return -EAGAIN; }

// Members not set here stay null. The table is static because each card's ext keeps a pointer to
// it.
const snd_ctl_ext_callback_t kCallbacks = [] {
  snd_ctl_ext_callback_t cb{};
  cb.close = zel_close;
  cb.elem_count = zel_elem_count;
  cb.elem_list = zel_elem_list;
  cb.find_elem = zel_find_elem;
  cb.get_attribute = zel_get_attribute;
  cb.get_integer_info = zel_get_integer_info;
  cb.get_enumerated_info = zel_get_enumerated_info;
  cb.get_enumerated_name = zel_get_enumerated_name;
  cb.read_integer = zel_read_integer;
  cb.read_enumerated = zel_read_enumerated;
  cb.write_integer = zel_write_integer;
  cb.write_enumerated = zel_write_enumerated;
  cb.subscribe_events = zel_subscribe_events;
  cb.read_event = zel_read_event;
  return cb;
}();

}  // namespace

extern "C" {

// The macro supplies the parameters handlep, name, conf and mode. Its root is the top of the ALSA
// configuration, not the "root" field, which is read into board_root.
SND_CTL_PLUGIN_DEFINE_FUNC(zel) {
  (void)root;
  const char* state = nullptr;
  const char* board_root = nullptr;
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id;
    if (snd_config_get_id(n, &id) < 0) continue;
    // These are general fields that a device definition may carry; they hold nothing for this
    // plugin.
    if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) continue;
    if (strcmp(id, "state") == 0 || strcmp(id, "root") == 0) {
      if (snd_config_get_string(n, strcmp(id, "state") == 0 ? &state : &board_root) < 0) {
        SNDERR("%s must be a string", id);
        return -EINVAL;
      }
      continue;
    }
    // Refusing unknown fields makes a misspelt name fail the open instead of being ignored.
    SNDERR("Unknown field %s", id);
    return -EINVAL;
  }
  if (!state || !*state) {
    SNDERR("the zel control plugin needs a state file");
    return -EINVAL;
  }

  Card* card = new Card{};
  // The strings belong to the configuration tree, so the card takes copies that outlast it.
  card->state_path = state;
  // The "root" field is optional; without it open_beneath_root refuses only a link at the file's
  // own name.
  card->root = board_root ? board_root : "";
  card->elems = make_elems();
  load(*card);

  snd_ctl_ext_t& ext = card->ext;
  ext.version = SND_CTL_EXT_VERSION;
  ext.card_idx = 0;
  snprintf(ext.id, sizeof ext.id, "zel");
  snprintf(ext.driver, sizeof ext.driver, "zelcodec");
  snprintf(ext.name, sizeof ext.name, "ZEL Codec");
  snprintf(ext.longname, sizeof ext.longname, "ZEL dash-cam audio codec (emulated)");
  snprintf(ext.mixername, sizeof ext.mixername, "ZEL Codec Mixer");
  ext.poll_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);  // never signalled: no events
  ext.callback = &kCallbacks;
  // Must be set before snd_ctl_ext_create, since every callback finds its card through it.
  ext.private_data = card;

  int err = snd_ctl_ext_create(&ext, name, mode);
  if (err < 0) {
    // After a failed create the card is still ours to free; after a successful one zel_close does
    // it.
    if (ext.poll_fd >= 0) ::close(ext.poll_fd);
    delete card;
    return err;
  }
  *handlep = ext.handle;
  return 0;
}

// Exports the version symbol that libasound looks for when it loads the module.
SND_CTL_PLUGIN_SYMBOL(zel);

}  // extern "C"
