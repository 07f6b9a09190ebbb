// PCL XL: a stream header line, then binary tokens. Every token says its own
// length (a tag, then a fixed-size value, an array whose element count is
// given first, or embedded data whose byte count is given first), so the
// counter walks the stream token by token and skips every payload by its
// announced length without reading it; only the tags and the few attribute
// values that decide the count are looked at.
//
// A page prints at EndPage, PageCopies times when EndPage is given that
// attribute. A page begun and never ended at the stream's end is not counted:
// nothing ejects it. A stream that ends between tokens keeps the pages it
// ended; one that ends inside a token, or whose next byte is no token at all,
// is uncountable, for its lengths can no longer be trusted.
//
// HP's JetReady streams (pxljr, Color LaserJet 3500/3550/3600) are PCL XL
// with one difference that matters here: their vendor operator is followed
// by raw bytes, without an embedded-data tag, whose count is the operator's
// VUDataLength attribute. Those bytes are skipped by that count.
#include <cstring>
#include <string>

#include "Languages.h"

namespace {

// The header line ("HP-PCL XL;2;0;Comment...") up to its line feed; longer is
// not a PCL XL header.
constexpr size_t kMaxHeaderBytes = 512;
// Embedded data (a raster band, a font, a vendor block) larger than this is
// taken for a damaged length: drivers send images in bands of far less.
constexpr uint64_t kMaxEmbeddedBytes = uint64_t{1} << 30;
// The largest token with a fixed length: a box of four real32 after its tag.
constexpr size_t kMaxFixedToken = 1 + 4 * 4;

// Attribute identifiers and operators the count depends on.
constexpr uint32_t kPageCopies = 0x31;
constexpr uint32_t kVuDataLength = 0x92;
constexpr int kEndPage = 0x44;
constexpr int kVendorUnique = 0x46;

constexpr char kUel[] = "\x1b%-12345X";
constexpr size_t kUelLength = sizeof(kUel) - 1;

// Sizes of the six data types, by the low three bits of their tags
// (ubyte, uint16, uint32, sint16, sint32, real32).
constexpr size_t kTypeSize[6] = {1, 2, 4, 2, 4, 4};

bool IsWhitespace(int byte) {
  return byte == 0x00 || (byte >= 0x09 && byte <= 0x0d) || byte == 0x20;
}

std::string Hex(int byte) {
  static const char kDigits[] = "0123456789abcdef";
  return std::string("0x") + kDigits[(byte >> 4) & 0xf] + kDigits[byte & 0xf];
}

class Parser {
 public:
  Parser(ByteSource& in, bool littleEndian) : in_(in), littleEndian_(littleEndian) {}

  StreamCount Run() {
    for (;;) {
      in_.Fill(kMaxFixedToken + 4);
      if (in_.Available() == 0) {
        if (in_.Failed()) return StreamCount::Uncountable("PCL XL stream not readable");
        return tally_.Result(stated_);
      }
      const uint64_t at = in_.Offset();
      const int tag = in_.Data()[0];
      if (tag >= 0x41 && tag <= 0xbf) {
        in_.Consume(1);
        if (!Operator(tag)) return Failure();
      } else if (tag >= 0xc0 && tag <= 0xc5) {
        if (!Value()) return Failure();
      } else if (tag >= 0xc8 && tag <= 0xcd) {
        if (!Array()) return Failure();
      } else if ((tag >= 0xd0 && tag <= 0xd5) || (tag >= 0xe0 && tag <= 0xe5)) {
        // An xy pair holds two values, a box four.
        const size_t size = kTypeSize[tag & 7] * (tag < 0xe0 ? 2 : 4);
        if (!Take(1 + size)) return Failure();
        valid_ = false;
      } else if (tag == 0xf8 || tag == 0xf9) {
        if (!Attribute(tag)) return Failure();
      } else if (tag == 0xfa || tag == 0xfb) {
        if (!Embedded(tag)) return Failure();
      } else if (IsWhitespace(tag)) {
        in_.Consume(1);
      } else if (tag == 0x1b && in_.Available() >= kUelLength &&
                 memcmp(in_.Data(), kUel, kUelLength) == 0) {
        // The printer leaves PCL XL here; what follows is another job part.
        return tally_.Result(stated_);
      } else {
        return StreamCount::Uncountable("PCL XL: byte " + Hex(tag) + " at offset " +
                                        std::to_string(at) + " is no token");
      }
    }
  }

 private:
  // Drops `n` bytes of a token, all of them available (n <= kMaxFixedToken + 4).
  bool Take(size_t n) {
    if (in_.Available() < n) return Cut("a token");
    in_.Consume(n);
    return true;
  }

  uint32_t Read(const uint8_t* at, size_t size) const {
    uint32_t value = 0;
    for (size_t i = 0; i < size; ++i) {
      const uint32_t byte = at[littleEndian_ ? size - 1 - i : i];
      value = value << 8 | byte;
    }
    return value;
  }

  // A single value: kept as the candidate for the attribute that follows it.
  bool Value() {
    const int tag = in_.Data()[0];
    const size_t size = kTypeSize[tag & 7];
    if (in_.Available() < 1 + size) return Cut("a value");
    const uint32_t raw = Read(in_.Data() + 1, size);
    in_.Consume(1 + size);
    valid_ = true;
    switch (tag) {
      case 0xc3:
        value_ = static_cast<int16_t>(raw);
        break;
      case 0xc4:
        value_ = static_cast<int32_t>(raw);
        break;
      case 0xc5:
        // A real where a count belongs is not a count.
        valid_ = false;
        break;
      default:
        value_ = raw;
    }
    return true;
  }

  bool Array() {
    const int tag = in_.Data()[0];
    if (in_.Available() < 2) return Cut("an array");
    const int lengthTag = in_.Data()[1];
    size_t lengthSize = 0;
    if (lengthTag == 0xc0) {
      lengthSize = 1;
    } else if (lengthTag == 0xc1) {
      lengthSize = 2;
    } else {
      return Bad("array length of type " + Hex(lengthTag));
    }
    if (in_.Available() < 2 + lengthSize) return Cut("an array");
    // A ubyte or uint16 count: at most 65535 elements of four bytes, then
    // bounded as any payload by what is left of the stream.
    const uint32_t elements = Read(in_.Data() + 2, lengthSize);
    in_.Consume(2 + lengthSize);
    valid_ = false;
    return Payload(uint64_t{elements} * kTypeSize[tag & 7], "an array");
  }

  bool Attribute(int tag) {
    const size_t size = tag == 0xf8 ? 1 : 2;
    if (in_.Available() < 1 + size) return Cut("an attribute");
    const uint32_t id = Read(in_.Data() + 1, size);
    in_.Consume(1 + size);
    if (id == kPageCopies) {
      if (!valid_) return Bad("PageCopies without a whole number");
      hasCopies_ = true;
      copies_ = value_;
    } else if (id == kVuDataLength) {
      if (!valid_ || value_ < 0) return Bad("VUDataLength without a whole number");
      hasVendorLength_ = true;
      vendorLength_ = static_cast<uint64_t>(value_);
    }
    valid_ = false;
    return true;
  }

  bool Embedded(int tag) {
    const size_t size = tag == 0xfa ? 4 : 1;
    if (in_.Available() < 1 + size) return Cut("embedded data");
    const uint64_t length = Read(in_.Data() + 1, size);
    in_.Consume(1 + size);
    valid_ = false;
    return Payload(length, "embedded data");
  }

  // Skips `length` bytes announced by the stream, bounded first.
  bool Payload(uint64_t length, const char* what) {
    if (length > kMaxEmbeddedBytes) return Bad(std::string(what) + " too long");
    if (length > in_.Remaining()) return Cut(what);
    in_.Skip(length);
    return true;
  }

  bool Operator(int op) {
    if (op == kEndPage) {
      long copies = 1;
      if (hasCopies_) {
        stated_ = true;
        if (copies_ > kMaxCopies) return Bad("PageCopies past the bounds");
        copies = static_cast<long>(copies_);
      }
      if (!tally_.Page(copies)) return Bad("pages past the bounds");
    } else if (op == kVendorUnique && hasVendorLength_) {
      if (!Payload(vendorLength_, "vendor data")) return false;
    }
    // An operator consumes the attribute list before it: copies given to
    // one page never reach the next.
    hasCopies_ = false;
    hasVendorLength_ = false;
    valid_ = false;
    return true;
  }

  bool Cut(const std::string& what) {
    why_ = "PCL XL stream cut inside " + what + " at offset " + std::to_string(in_.Offset());
    return false;
  }
  bool Bad(const std::string& what) {
    why_ = "PCL XL: " + what + " before offset " + std::to_string(in_.Offset());
    return false;
  }
  StreamCount Failure() const { return StreamCount::Uncountable(why_); }

  ByteSource& in_;
  const bool littleEndian_;
  CopyTally tally_;
  bool stated_ = false;
  // The last value read, while no other token has come between it and the
  // attribute identifier that names it.
  bool valid_ = false;
  int64_t value_ = 0;
  // Attributes given to the coming operator.
  bool hasCopies_ = false;
  int64_t copies_ = 1;
  bool hasVendorLength_ = false;
  uint64_t vendorLength_ = 0;
  std::string why_;
};

}  // namespace

StreamCount CountPclXl(ByteSource& in) {
  // The binding: ')' little-endian binary, '(' big-endian binary, '\'' ASCII.
  in.Fill(kMaxHeaderBytes);
  const uint8_t* data = in.Data();
  const size_t available = in.Available();
  static const char kMark[] = " HP-PCL XL";
  const size_t markLength = sizeof(kMark) - 1;
  if (available < 1 + markLength || memcmp(data + 1, kMark, markLength) != 0)
    return StreamCount::Uncountable("no PCL XL stream header");
  if (data[0] == '\'') return StreamCount::Uncountable("ASCII PCL XL is not counted");
  if (data[0] != ')' && data[0] != '(')
    return StreamCount::Uncountable("PCL XL binding " + Hex(data[0]) + " unknown");
  const void* end = memchr(data, '\n', available < kMaxHeaderBytes ? available : kMaxHeaderBytes);
  if (end == nullptr) return StreamCount::Uncountable("PCL XL stream header without its end");
  const bool littleEndian = data[0] == ')';
  in.Consume(static_cast<size_t>(static_cast<const uint8_t*>(end) - data) + 1);
  return Parser(in, littleEndian).Run();
}
