// Reading an ASCII-hex image: hex-digit pairs in CR-ended lines between STX and ETX.
#pragma once

#include <cstdint>

class FileReader;

// What a reader of the image does with it. proceed() is asked after every character and
// before every token; token() receives each token of a complete line, in order.
class ImageSink {
public:
    virtual bool proceed() { return true; }
    virtual bool token(unsigned char byte) = 0;  // a token's byte; false: take no further token
    virtual bool line_done() { return true; }  // false: read no further line
protected:
    ~ImageSink() = default;
};

enum class ImageEnd {
    etx,          // reached ETX
    unterminated, // end of file or a failed read before ETX
    stopped,      // the sink asked to stop
};

// Reads an open file to its ETX, handing the tokens of every complete line to the sink.
ImageEnd read_image(FileReader& file, ImageSink& sink);

struct ImageScan {
    bool opened = false;
    bool whole = false;        // ended at ETX
    std::uint32_t data_bytes = 0;
};

// Counts the data bytes of the image at path.
ImageScan scan_image(const char* path);
