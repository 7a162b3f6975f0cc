#include "core/opus/opus_packet.h"

namespace sumbra::decode {

namespace {
using M = opusMode;
using B = opusBandwidth;
}  // namespace

const std::array<opusConfig, 32> opusConfigTable = {{
    {M::silkOnly, B::narrowband, 480},    {M::silkOnly, B::narrowband, 960},
    {M::silkOnly, B::narrowband, 1920},   {M::silkOnly, B::narrowband, 2880},
    {M::silkOnly, B::mediumband, 480},    {M::silkOnly, B::mediumband, 960},
    {M::silkOnly, B::mediumband, 1920},   {M::silkOnly, B::mediumband, 2880},
    {M::silkOnly, B::wideband, 480},      {M::silkOnly, B::wideband, 960},
    {M::silkOnly, B::wideband, 1920},     {M::silkOnly, B::wideband, 2880},
    {M::hybrid, B::superwideband, 480},   {M::hybrid, B::superwideband, 960},
    {M::hybrid, B::fullband, 480},        {M::hybrid, B::fullband, 960},
    {M::celtOnly, B::narrowband, 120},    {M::celtOnly, B::narrowband, 240},
    {M::celtOnly, B::narrowband, 480},    {M::celtOnly, B::narrowband, 960},
    {M::celtOnly, B::wideband, 120},      {M::celtOnly, B::wideband, 240},
    {M::celtOnly, B::wideband, 480},      {M::celtOnly, B::wideband, 960},
    {M::celtOnly, B::superwideband, 120}, {M::celtOnly, B::superwideband, 240},
    {M::celtOnly, B::superwideband, 480}, {M::celtOnly, B::superwideband, 960},
    {M::celtOnly, B::fullband, 120},      {M::celtOnly, B::fullband, 240},
    {M::celtOnly, B::fullband, 480},      {M::celtOnly, B::fullband, 960},
}};

const Error& errOpusPacket() {
  static const Error e = Error::Plain("decode: paquet Opus invalide");
  return e;
}

namespace {

// A frame length of one or two bytes (RFC 6716 section 3.2.1) read at pos
// within the first `end` bytes: the bytes it took, or 0 when it does not fit.
size_t frameLength(std::span<const uint8_t> p, size_t pos, size_t end, size_t& len) {
  if (pos >= end) return 0;
  if (p[pos] < 252) {
    len = p[pos];
    return 1;
  }
  if (pos + 1 >= end) return 0;
  len = size_t(p[pos]) + 4 * size_t(p[pos + 1]);
  return 2;
}

}  // namespace

Result<opusParsed> opusParsePacket(std::span<const uint8_t> packet, bool selfDelimited,
                                   opusFrameList& frames) {
  if (packet.empty()) return errOpusPacket();
  const uint8_t toc = packet[0];
  const int frameSize = opusTOCConfig(toc).frameSize;
  std::array<size_t, kOpusMaxFrames> sizes{};
  // [pos, end) is what is left for lengths and frames; padding lies after end.
  size_t pos = 1;
  size_t end = packet.size();
  size_t pad = 0;
  int count = 1;
  bool cbr = false;
  size_t lastSize = end - pos;  // the last frame's size when it is implicit

  switch (opusTOCCode(toc)) {
    case 0:
      break;
    case 1:
      count = 2;
      cbr = true;
      if (!selfDelimited) {
        if ((end - pos) % 2 != 0) return errOpusPacket();
        lastSize = (end - pos) / 2;
        sizes[0] = lastSize;
      }
      break;
    case 2: {
      count = 2;
      const size_t n = frameLength(packet, pos, end, sizes[0]);
      if (n == 0) return errOpusPacket();
      pos += n;
      if (sizes[0] > end - pos) return errOpusPacket();
      lastSize = end - pos - sizes[0];
      break;
    }
    default: {
      if (pos >= end) return errOpusPacket();
      const uint8_t ch = packet[pos++];
      count = ch & 0x3F;
      if (count == 0 || count * frameSize > kOpusMaxPacketSamples) return errOpusPacket();
      if (ch & 0x40) {
        uint8_t b = 0;
        do {
          if (pos >= end) return errOpusPacket();
          b = packet[pos++];
          const size_t add = b == 255 ? 254 : b;
          if (add > end - pos) return errOpusPacket();
          end -= add;
          pad += add;
        } while (b == 255);
      }
      cbr = (ch & 0x80) == 0;
      if (!cbr) {
        size_t left = end - pos;
        for (int i = 0; i < count - 1; ++i) {
          const size_t n = frameLength(packet, pos, end, sizes[size_t(i)]);
          if (n == 0) return errOpusPacket();
          pos += n;
          if (sizes[size_t(i)] > end - pos) return errOpusPacket();
          if (n + sizes[size_t(i)] > left) return errOpusPacket();
          left -= n + sizes[size_t(i)];
        }
        lastSize = left;
      } else if (!selfDelimited) {
        lastSize = (end - pos) / size_t(count);
        if (lastSize * size_t(count) != end - pos) return errOpusPacket();
        for (int i = 0; i < count - 1; ++i) sizes[size_t(i)] = lastSize;
      }
      break;
    }
  }

  const size_t last = size_t(count - 1);
  if (selfDelimited) {
    const size_t n = frameLength(packet, pos, end, sizes[last]);
    if (n == 0) return errOpusPacket();
    pos += n;
    if (sizes[last] > end - pos) return errOpusPacket();
    if (cbr) {
      if (sizes[last] * size_t(count) > end - pos) return errOpusPacket();
      for (size_t i = 0; i < last; ++i) sizes[i] = sizes[last];
    } else if (n + sizes[last] > lastSize) {
      return errOpusPacket();
    }
  } else {
    if (lastSize > size_t(kOpusMaxFrameBytes)) return errOpusPacket();
    sizes[last] = lastSize;
  }

  for (size_t i = 0; i < size_t(count); ++i) {
    // Two-byte lengths reach 1275 at most; an implicit one is checked above.
    frames[i] = packet.subspan(pos, sizes[i]);
    pos += sizes[i];
  }
  return opusParsed{toc, count, pos + pad};
}

int opusPacketSamples(std::span<const uint8_t> packet) {
  if (packet.empty()) return 0;
  int count = 0;
  switch (opusTOCCode(packet[0])) {
    case 0:
      count = 1;
      break;
    case 1:
    case 2:
      count = 2;
      break;
    default:
      if (packet.size() < 2) return 0;
      count = packet[1] & 0x3F;
      break;
  }
  const int samples = count * opusTOCConfig(packet[0]).frameSize;
  return samples > kOpusMaxPacketSamples ? 0 : samples;
}

}  // namespace sumbra::decode
