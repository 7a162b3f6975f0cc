// The whole album and artist listings, summed up from groups of music
// tracks kept in memory: a group per artist and album (both compared with
// UNICASE), each holding its count, duration, greatest year and genre, and
// smallest ids. The tracks' triggers log the (sort artist, album) of every
// change (the table browse_changes), so that a listing after a change sums
// up again the groups that changed, not every track.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "features/library/browse.h"

namespace sumbra {

namespace sqlite {
class DB;
class Tx;
}  // namespace sqlite

class BrowseGroups {
 public:
  // Brings the groups to the tracks as one read of the database sees them:
  // the groups the log names since the last call, or every music track the
  // first time, after a failure, or when the log lost entries not yet read.
  Status Refresh(sqlite::DB& db);

  // The listings of the tracks as of the last Refresh: the same albums and
  // artists, in the same order, as the grouping queries give them, each
  // group's name taken from its track of the smallest id.
  std::vector<Album> Albums() const;
  std::vector<Artist> Artists() const;
  // The same as compact JSON text, as DumpJSON writes the records.
  std::string AlbumsJSON() const;
  std::string ArtistsJSON() const;

 private:
  // The music tracks of one artist and one album under UNICASE; the rows
  // whose artist or album is the empty text itself, rather than a text that
  // folds to it, apart, since the listings leave those out.
  struct Key {
    std::string artist, album;
  };
  struct KeyLess {
    bool operator()(const Key& a, const Key& b) const;
  };
  struct Group {
    std::string artist, album;  // of the track of the smallest id
    int64_t firstId = 0;        // that smallest id
    int64_t artworkId = 0;      // the smallest id with artwork, 0 when none
    int64_t tracks = 0;
    int64_t durationMs = 0;
    int64_t year = 0;
    std::string genre;
  };
  using Groups = std::map<Key, Group, KeyLess>;
  struct AlbumSum;

  std::vector<AlbumSum> albumSums() const;
  Status rebuild(sqlite::Tx& tx);
  Status update(sqlite::Tx& tx, int64_t after, bool& whole);

  Groups groups_;
  bool built_ = false;
  int64_t seen_ = 0;  // the last entry of the log read
};

}  // namespace sumbra
