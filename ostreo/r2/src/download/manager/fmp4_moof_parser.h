#pragma once

// Reads one movie fragment box ("moof") of a fragmented MP4 file and answers
// where the fragment's first key frame ends in the file: the preview of a
// fragmented file fetches a sample only up to that byte. Reads, never writes;
// a plain value that one thread uses at a time.
//
//   dl::DLMoofParser parser;
//   parser.setMoofPosition(fragmentStart);  // absolute offset of the box
//   parser.parse(bytes, length);            // bytes start at the box's size field
//   int64_t end = parser.getFirstKeyFrameEndPos();  // -1 when no answer

#include <cstdint>
#include <vector>

namespace dl {

class DLMoofParser {
public:
    void setMoofPosition(int64_t position) { _moofPosition = position; }
    int64_t getBaseDataOffset() const { return _baseDataOffset; }
    // Absolute file offset just past the first key frame; -1 until parsed.
    int64_t getFirstKeyFrameEndPos() const { return _firstKeyFrameEndPos; }

    // buf holds the box from its first byte, len bytes of it. Boxes are found
    // by their type bytes, not by their sizes: the first "traf", then its
    // "tfhd" and "trun". A short or foreign buffer leaves the fields as far as
    // they were set.
    void parse(const uint8_t* buf, int len);

    // pos is at the box's version byte and is moved past what was read.
    void parseTfhdBox(const uint8_t* buf, int& pos, int len);
    void parseTrunBox(const uint8_t* buf, int& pos, int len);

    // The preview strategy's question in one call: data holds a moof box that
    // starts at file position moofPosition; -1 when it gives no answer.
    static int64_t firstKeyFrameEndOf(const std::vector<uint8_t>& data, int64_t moofPosition);

private:
    int64_t _moofPosition = -1;
    int64_t _baseDataOffset = -1;
    int64_t _firstKeyFrameEndPos = -1;
};

}  // namespace dl
