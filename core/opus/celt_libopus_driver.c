/* Test-only: decodes a single-stream Ogg Opus file with the reference
 * library, frame by frame, treating the packets listed as lost.
 *   celt_libopus_driver IN.opus OUT.f32 OUT.rng [LOST,LOST,...]
 * OUT.f32: interleaved float samples, pre-skip dropped; OUT.rng: the final
 * range after each packet, one per line. */
#include <opus/opus.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static unsigned char *read_all(const char *path, long *n) {
  FILE *f = fopen(path, "rb");
  if (!f) return NULL;
  fseek(f, 0, SEEK_END);
  *n = ftell(f);
  fseek(f, 0, SEEK_SET);
  unsigned char *b = malloc((size_t)*n);
  if (fread(b, 1, (size_t)*n, f) != (size_t)*n) *n = 0;
  fclose(f);
  return b;
}

/* strtok writes into the string it splits, so each call works on a copy. A null list means no
   packet is lost. */
static int is_lost(const char *list, int index) {
  char buf[1024];
  if (!list) return 0;
  snprintf(buf, sizeof buf, "%s", list);
  for (char *t = strtok(buf, ","); t; t = strtok(NULL, ","))
    if (atoi(t) == index) return 1;
  return 0;
}

int main(int argc, char **argv) {
  if (argc < 4) return 2;
  long n;
  unsigned char *d = read_all(argv[1], &n);
  if (!d) return 1;
  FILE *pcm = fopen(argv[2], "wb"), *rng = fopen(argv[3], "w");
  const char *lost = argc > 4 ? argv[4] : NULL;
  static unsigned char packet[65536];
  size_t plen = 0;
  int index = 0, channels = 0, skip = 0, err;
  OpusDecoder *dec = NULL;
  static float out[5760 * 2];
  long pos = 0;
  while (pos + 27 <= n && memcmp(d + pos, "OggS", 4) == 0) {
    int nseg = d[pos + 26];
    long body = pos + 27 + nseg;
    for (int s = 0; s < nseg; s++) {
      int lace = d[pos + 27 + s];
      if (plen + (size_t)lace <= sizeof packet) memcpy(packet + plen, d + body, (size_t)lace);
      plen += (size_t)lace;
      body += lace;
      /* A length of 255 means the packet goes on, into the next page if need be, so packet and
         plen outlive the page: 600 bytes come as 255, 255, 90. */
      if (lace == 255) continue;
      /* Packet 0 gives the decoder its channel count and the pre-skip, low byte first. Packet 1
         passes undecoded, so the lost list counts the third packet as 0. */
      if (index == 0) {
        channels = packet[9];
        skip = packet[10] | packet[11] << 8;
        dec = opus_decoder_create(48000, channels, &err);
      } else if (index >= 2) {
        int k = index - 2, got;
        /* Null data makes the decoder conceal, here for as many samples as the lost packet held. */
        if (is_lost(lost, k))
          got = opus_decode_float(dec, NULL, 0, out, opus_packet_get_nb_samples(packet, (opus_int32)plen, 48000), 0);
        else
          got = opus_decode_float(dec, packet, (opus_int32)plen, out, 5760, 0);
        opus_uint32 r = 0;
        opus_decoder_ctl(dec, OPUS_GET_FINAL_RANGE(&r));
        fprintf(rng, "%u\n", r);
        /* The pre-skip may span packets: with 312 to skip and 120 samples a packet, two packets
           write nothing and the third drops 72 and writes 48. */
        int drop = skip < got ? skip : got;
        skip -= drop;
        if (got > drop) fwrite(out + drop * channels, sizeof(float), (size_t)((got - drop) * channels), pcm);
      }
      index++;
      plen = 0;
    }
    pos = body;
  }
  fclose(pcm);
  fclose(rng);
  return 0;
}
