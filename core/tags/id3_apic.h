// Pictures as the APIC frames of an ID3v2 tag, for the formats whose only
// pictures live there (DSF, WAV, AIFF).
#pragma once

#include <vector>

#include "core/tags/id3_strings.h"
#include "core/tags/id3_v2.h"
#include "core/tags/tags.h"

namespace sumbra::tags {

// Every APIC frame read as a picture, in frame order.
inline std::vector<Picture> Id3ApicPictures(const Id3v2Tag& v2) {
  std::vector<Picture> out;
  for (const auto& f : v2.frames) {
    if (f.id == "APIC" && f.kind == kKindPicture) {
      out.push_back(Picture{f.ptype, f.mime, f.desc, f.data});
    }
  }
  return out;
}

// As above from a tag that is done with: the pictures' bytes move out of
// its frames rather than being copied.
inline std::vector<Picture> Id3ApicPictures(Id3v2Tag&& v2) {
  std::vector<Picture> out;
  for (auto& f : v2.frames) {
    if (f.id == "APIC" && f.kind == kKindPicture) {
      out.push_back(Picture{f.ptype, f.mime, f.desc, std::move(f.data)});
    }
  }
  return out;
}

// Replaces every APIC frame by one frame per picture, appended in order;
// the other frames are not touched.
inline void Id3ReplaceApic(Id3v2Tag& v2, const std::vector<Picture>& pictures) {
  v2.RemoveID("APIC");
  for (const auto& p : pictures) {
    Id3Frame apic;
    apic.id = "APIC";
    apic.kind = kKindPicture;
    apic.enc = kEncLatin1;
    apic.mime = p.MIME;
    apic.desc = p.Description;
    apic.ptype = p.Type;
    apic.data = p.Data;
    v2.frames.push_back(std::move(apic));
  }
}

}  // namespace sumbra::tags
