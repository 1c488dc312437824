/* An ALSA capture device for tests: it accepts exactly one rate, one channel count and one
 * sample format, and delivers the frames of a raw file in real time (silence after its end).
 * Configured as
 *   pcm_type.velamor_fixed { lib "/path/libasound_module_pcm_velamor_fixed.so" }
 *   pcm.NAME { type velamor_fixed rate 48000 channels 2 format "S16_LE" file "/path/raw" }
 * With `fail_prepare 1` the device is listed and opens but refuses every stream (EIO on prepare).
 */
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

/* State shared by all callbacks through io.private_data. started and base anchor the simulated
   clock: the device position is base plus the frames elapsed since started. hw is the last
   position reported, so that position never moves backwards. */
typedef struct {
  snd_pcm_ioplug_t io;
  unsigned int rate;
  unsigned int channels;
  snd_pcm_format_t format;
  int fail_prepare;
  FILE *file;
  int timer_fd;
  struct timespec started;
  snd_pcm_uframes_t base;   /* io->hw_ptr when the clock was (re)started */
  snd_pcm_uframes_t hw;     /* our hw position, in the same domain as io->hw_ptr */
} fixed_t;

/* Converts monotonic time since started into whole frames at the configured rate, rounding down.
   For example, 0.5 s at 48000 Hz gives 24000 frames. A negative difference is clamped to zero. */
static uint64_t elapsed_frames(const fixed_t *p) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t ns = (int64_t)(now.tv_sec - p->started.tv_sec) * 1000000000LL +
               (now.tv_nsec - p->started.tv_nsec);
  if (ns < 0) ns = 0;
  return (uint64_t)ns * p->rate / 1000000000ULL;
}

/* With on set, arms a periodic timer that fires once per period. For example, period_size 1024 at
   48000 Hz gives 21333333 ns. A computed interval of zero falls back to 1 ms. With on clear, the
   zeroed spec disarms the timer. */
static int arm_timer(fixed_t *p, int on) {
  struct itimerspec spec;
  memset(&spec, 0, sizeof spec);
  if (on) {
    uint64_t ns = (uint64_t)p->io.period_size * 1000000000ULL / p->rate;
    if (ns == 0) ns = 1000000;
    spec.it_interval.tv_sec = (time_t)(ns / 1000000000ULL);
    spec.it_interval.tv_nsec = (long)(ns % 1000000000ULL);
    spec.it_value = spec.it_interval;
  }
  return timerfd_settime(p->timer_fd, 0, &spec, NULL);
}

/* Restarts the clock at the current hw_ptr, so elapsed time counts from where the stream already
   stands. */
static int fixed_start(snd_pcm_ioplug_t *io) {
  fixed_t *p = io->private_data;
  clock_gettime(CLOCK_MONOTONIC, &p->started);
  p->base = io->hw_ptr;
  p->hw = io->hw_ptr;
  return arm_timer(p, 1);
}

static int fixed_stop(snd_pcm_ioplug_t *io) {
  fixed_t *p = io->private_data;
  return arm_timer(p, 0);
}

/* Outside RUNNING the position is frozen at hw_ptr. While running, the position is capped one
   frame short of a full buffer ahead of appl_ptr. For example, with buffer 4096 and appl_ptr 1000
   the cap is 5095. When capped, the clock is re-anchored at the cap, so time spent waiting is not
   counted later. */
static snd_pcm_sframes_t fixed_pointer(snd_pcm_ioplug_t *io) {
  fixed_t *p = io->private_data;
  if (io->state != SND_PCM_STATE_RUNNING) return (snd_pcm_sframes_t)(io->hw_ptr % io->buffer_size);
  snd_pcm_uframes_t pos = p->base + (snd_pcm_uframes_t)elapsed_frames(p);
  snd_pcm_uframes_t limit = io->appl_ptr + io->buffer_size - 1;
  if (pos > limit) {
    /* The reader is late: hold the device instead of overrunning. */
    pos = limit;
    clock_gettime(CLOCK_MONOTONIC, &p->started);
    p->base = pos;
  }
  /* After a re-anchor the clock may compute less than was already reported; hw keeps the result
     from going backwards. */
  if (pos < p->hw) pos = p->hw;
  p->hw = pos;
  return (snd_pcm_sframes_t)(pos % io->buffer_size);
}

/* Fills the requested frames by reading one sample per channel, in file order, as interleaved raw
   data. A missing file or a short read yields zero bytes, which is silence. The destination is
   found in bits, first + step * frame, and divided by 8. sample holds at most 8 bytes. */
static snd_pcm_sframes_t fixed_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                                        snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  fixed_t *p = io->private_data;
  const int bytes = snd_pcm_format_physical_width(p->format) / 8;
  unsigned char sample[8];
  for (snd_pcm_uframes_t i = 0; i < size; i++) {
    for (unsigned int c = 0; c < io->channels; c++) {
      if (!p->file || fread(sample, 1, (size_t)bytes, p->file) != (size_t)bytes) memset(sample, 0, sizeof sample);
      unsigned char *dst = (unsigned char *)areas[c].addr +
                           (areas[c].first + areas[c].step * (offset + i)) / 8;
      memcpy(dst, sample, (size_t)bytes);
    }
  }
  return (snd_pcm_sframes_t)size;
}

/* Reading the timerfd resets its expiry count, so the next poll waits for the next period tick.
   EAGAIN means nothing was pending and is not an error. */
static int fixed_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int nfds,
                              unsigned short *revents) {
  fixed_t *p = io->private_data;
  (void)nfds;
  *revents = 0;
  if (pfd[0].revents & POLLIN) {
    uint64_t ticks;
    if (read(p->timer_fd, &ticks, sizeof ticks) < 0 && errno != EAGAIN) return -errno;
    *revents = POLLIN;
  }
  return 0;
}

/* fail_prepare rejects every stream here, after open has succeeded. Otherwise both positions are
   reset to hw_ptr. */
static int fixed_prepare(snd_pcm_ioplug_t *io) {
  fixed_t *p = io->private_data;
  if (p->fail_prepare) return -EIO;
  p->hw = io->hw_ptr;
  p->base = io->hw_ptr;
  return 0;
}

/* Releases the file, the timer and the state itself. p must not be used after this returns. */
static int fixed_close(snd_pcm_ioplug_t *io) {
  fixed_t *p = io->private_data;
  if (p->file) fclose(p->file);
  if (p->timer_fd >= 0) close(p->timer_fd);
  free(p);
  return 0;
}

static const snd_pcm_ioplug_callback_t fixed_callbacks = {
    .start = fixed_start,
    .stop = fixed_stop,
    .pointer = fixed_pointer,
    .transfer = fixed_transfer,
    .close = fixed_close,
    .prepare = fixed_prepare,
    .poll_revents = fixed_poll_revents,
};

/* Parses the device's configuration keys. The defaults are 48000 Hz, 2 channels and S16_LE, with
   no file. Any unrecognised key fails with EINVAL. */
SND_PCM_PLUGIN_DEFINE_FUNC(velamor_fixed) {
  snd_config_iterator_t i, next;
  long rate = 48000, channels = 2, fail_prepare = 0;
  const char *format_name = "S16_LE";
  const char *path = NULL;
  (void)root;

  snd_config_for_each(i, next, conf) {
    snd_config_t *n = snd_config_iterator_entry(i);
    const char *id;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (!strcmp(id, "comment") || !strcmp(id, "type") || !strcmp(id, "hint")) continue;
    if (!strcmp(id, "rate")) { if (snd_config_get_integer(n, &rate) < 0) return -EINVAL; continue; }
    if (!strcmp(id, "channels")) { if (snd_config_get_integer(n, &channels) < 0) return -EINVAL; continue; }
    if (!strcmp(id, "format")) { if (snd_config_get_string(n, &format_name) < 0) return -EINVAL; continue; }
    if (!strcmp(id, "fail_prepare")) { if (snd_config_get_integer(n, &fail_prepare) < 0) return -EINVAL; continue; }
    if (!strcmp(id, "file")) { if (snd_config_get_string(n, &path) < 0) return -EINVAL; continue; }
    SNDERR("Unknown field %s", id);
    return -EINVAL;
  }
  /* Only capture streams are offered. */
  if (stream != SND_PCM_STREAM_CAPTURE) return -EINVAL;
  snd_pcm_format_t format = snd_pcm_format_value(format_name);
  if (format == SND_PCM_FORMAT_UNKNOWN || rate <= 0 || channels <= 0) return -EINVAL;

  fixed_t *p = calloc(1, sizeof *p);
  if (!p) return -ENOMEM;
  p->rate = (unsigned int)rate;
  p->channels = (unsigned int)channels;
  p->format = format;
  p->fail_prepare = fail_prepare != 0;
  /* A path that cannot be opened leaves file NULL, so the device delivers silence. */
  p->file = path ? fopen(path, "rb") : NULL;
  /* The timerfd is non-blocking so that the read in fixed_poll_revents cannot stall. */
  p->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (p->timer_fd < 0) { fixed_close(&p->io); return -errno; }

  p->io.version = SND_PCM_IOPLUG_VERSION;
  p->io.name = "velamor fixed-format capture";
  p->io.callback = &fixed_callbacks;
  p->io.private_data = p;
  p->io.poll_fd = p->timer_fd;
  p->io.poll_events = POLLIN;
  p->io.mmap_rw = 0;

  int err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
  if (err < 0) { fixed_close(&p->io); return err; }

  static const unsigned int accesses[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
  unsigned int formats[] = {(unsigned int)format};
  /* Frame size in bytes. For S16_LE with 2 channels this is 4, giving period bytes from 256 to
     262144. */
  const unsigned int frame_bytes = (unsigned int)(snd_pcm_format_physical_width(format) / 8 * channels);
  /* Pins format, channels and rate to the single configured value, so any other request fails
     hw_params negotiation. */
  if ((err = snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_ACCESS, 2, accesses)) < 0 ||
      (err = snd_pcm_ioplug_set_param_list(&p->io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_CHANNELS, p->channels, p->channels)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_RATE, p->rate, p->rate)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64 * frame_bytes, 65536 * frame_bytes)) < 0 ||
      (err = snd_pcm_ioplug_set_param_minmax(&p->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0) {
    snd_pcm_ioplug_delete(&p->io);
    return err;
  }
  *pcmp = p->io.pcm;
  return 0;
}

/* Exports the entry point under the name that ALSA looks up for this pcm_type. */
SND_PCM_PLUGIN_SYMBOL(velamor_fixed);
