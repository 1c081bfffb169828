/*
 * Opens TIFF handles on memory, a path or a descriptor, and moves tag values between libtiff's
 * variable-argument calls and plain doubles. Reading and writing both look up the field's
 * description first, since it decides whether a count is passed, how wide that count is and how
 * wide one element is in memory. A wrong choice there would make libtiff read or write the wrong
 * bytes. Each opening call ties the caller's messages to the handle by pointer, so the messages
 * must outlive the handle.
 */
#include "TiffTags.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace vlq {
namespace dng {
namespace tiff {

namespace {

// A read position over bytes it doesn't own. The position may lie past the end; reads there return
// nothing.
struct MemoryFile {
  const std::vector<uint8_t>* data = nullptr;
  uint64_t pos = 0;
};

tmsize_t readProc(thandle_t h, void* buffer, tmsize_t size) {
  auto* file = static_cast<MemoryFile*>(h);
  const uint64_t total = file->data->size();
  // The test against the end also keeps the subtraction below from wrapping. With 100 bytes and
  // position 90, a request for 20 copies 10 and returns 10.
  if (size <= 0 || file->pos >= total) return 0;
  const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(size), total - file->pos);
  std::memcpy(buffer, file->data->data() + file->pos, n);
  file->pos += n;
  return static_cast<tmsize_t>(n);
}
// Reports nothing written, which libtiff takes as a failed write: memory handles are read-only.
tmsize_t writeProc(thandle_t, void*, tmsize_t) { return 0; }
toff_t seekProc(thandle_t h, toff_t offset, int whence) {
  auto* file = static_cast<MemoryFile*>(h);
  uint64_t base = 0;
  if (whence == SEEK_CUR) base = file->pos;
  if (whence == SEEK_END) base = file->data->size();
  // The offset is unsigned, so a negative one arrives wrapped and the addition wraps it back: 8
  // before the end of 100 bytes gives 92. A start-relative seek keeps base at 0.
  file->pos = base + offset;
  return file->pos;
}
// Nothing to release here: the bytes belong to the caller and the position record to the handle's
// deleter.
int closeProc(thandle_t) { return 0; }
toff_t sizeProc(thandle_t h) { return static_cast<MemoryFile*>(h)->data->size(); }
int mapProc(thandle_t, void**, toff_t*) { return 0; }
void unmapProc(thandle_t, void*, toff_t) {}

// Appends each error, cut to 511 characters, after a "; " separator. The non-zero result tells
// libtiff the message is handled, so its global handler isn't called.
int onError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* messages = static_cast<Messages*>(user);
  char text[512];
  std::vsnprintf(text, sizeof(text), fmt, ap);
  if (!messages->errors.empty()) messages->errors += "; ";
  messages->errors += text;
  return 1;
}
// Unknown tags and the like: not our business.
int onWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Needed only while opening: libtiff copies the handlers and the user pointer into the handle, so
// the options can be freed when the opening function returns.
struct Options {
  explicit Options(Messages& messages) : options(TIFFOpenOptionsAlloc()) {
    TIFFOpenOptionsSetErrorHandlerExtR(options, onError, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options, onWarning, nullptr);
  }
  ~Options() { TIFFOpenOptionsFree(options); }
  TIFFOpenOptions* options;
};

// The value at index i of libtiff's storage for a field.
double element(const void* p, size_t i, int size, TIFFDataType type) {
  // Signed and real types need the type, because the size alone can't tell them apart: two bytes
  // holding -1 would otherwise read as 65535. The remaining types are read as unsigned integers by
  // size.
  switch (type) {
    case TIFF_SBYTE:
      return static_cast<const int8_t*>(p)[i];
    case TIFF_SSHORT:
      return static_cast<const int16_t*>(p)[i];
    case TIFF_SLONG:
      return static_cast<const int32_t*>(p)[i];
    case TIFF_SLONG8:
      return static_cast<double>(static_cast<const int64_t*>(p)[i]);
    case TIFF_RATIONAL:
    case TIFF_SRATIONAL:
    case TIFF_FLOAT:
    case TIFF_DOUBLE:
      // libtiff may hold a rational as float or double; the element size tells which.
      return size == 8 ? static_cast<const double*>(p)[i] : static_cast<const float*>(p)[i];
    default:
      break;
  }
  switch (size) {
    case 1:
      return static_cast<const uint8_t*>(p)[i];
    case 2:
      return static_cast<const uint16_t*>(p)[i];
    case 4:
      return static_cast<const uint32_t*>(p)[i];
    default:
      return static_cast<double>(static_cast<const uint64_t*>(p)[i]);
  }
}

// Numbers in libtiff's storage for a field.
std::vector<uint8_t> storage(const std::vector<double>& numbers, int size, TIFFDataType type) {
  // Packs the numbers without gaps, the inverse of element(). Integer targets drop the fraction,
  // so 2.9 becomes 2, and the numbers must fit the target type; unsigned targets need values of
  // zero or more.
  std::vector<uint8_t> out(numbers.size() * size);
  for (size_t i = 0; i < numbers.size(); ++i) {
    uint8_t* at = out.data() + i * size;
    const double v = numbers[i];
    const bool real = type == TIFF_RATIONAL || type == TIFF_SRATIONAL || type == TIFF_FLOAT ||
                      type == TIFF_DOUBLE;
    const bool sign = type == TIFF_SBYTE || type == TIFF_SSHORT || type == TIFF_SLONG ||
                      type == TIFF_SLONG8;
    if (real && size == 8) {
      const double d = v;
      std::memcpy(at, &d, 8);
    } else if (real) {
      const float f = static_cast<float>(v);
      std::memcpy(at, &f, 4);
    } else if (sign) {
      const int64_t s = static_cast<int64_t>(v);
      if (size == 1) *reinterpret_cast<int8_t*>(at) = static_cast<int8_t>(s);
      if (size == 2) { const int16_t x = static_cast<int16_t>(s); std::memcpy(at, &x, 2); }
      if (size == 4) { const int32_t x = static_cast<int32_t>(s); std::memcpy(at, &x, 4); }
      if (size == 8) std::memcpy(at, &s, 8);
    } else {
      const uint64_t u = static_cast<uint64_t>(v);
      if (size == 1) *at = static_cast<uint8_t>(u);
      if (size == 2) { const uint16_t x = static_cast<uint16_t>(u); std::memcpy(at, &x, 2); }
      if (size == 4) { const uint32_t x = static_cast<uint32_t>(u); std::memcpy(at, &x, 4); }
      if (size == 8) std::memcpy(at, &u, 8);
    }
  }
  return out;
}

bool realType(TIFFDataType type) {
  return type == TIFF_RATIONAL || type == TIFF_SRATIONAL || type == TIFF_FLOAT || type == TIFF_DOUBLE;
}

}  // namespace

// The position record is shared with the deleter, so it lives until after TIFFClose. If opening
// fails, the returned handle is null and the record goes with it.
Handle openMemory(const std::vector<uint8_t>& data, const std::string& name, Messages& messages) {
  Options options(messages);
  auto file = std::make_shared<MemoryFile>(MemoryFile{&data, 0});
  // "m": no memory mapping, the bytes are already in memory.
  TIFF* t = TIFFClientOpenExt(name.c_str(), "rm", file.get(), readProc, writeProc, seekProc,
                              closeProc, sizeProc, mapProc, unmapProc, options.options);
  return Handle(t, Closer{file});
}

Handle create(const std::string& path, Messages& messages) {
  Options options(messages);
  return Handle(TIFFOpenExt(path.c_str(), "w", options.options));
}

Handle createOn(int fd, const std::string& name, Messages& messages) {
  Options options(messages);
  // The copy shares its file offset with the caller's descriptor, so writing moves that too.
  // Without a copy, closing the handle would close the caller's descriptor.
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Handle();
  TIFF* t = TIFFFdOpenExt(copy, name.c_str(), "w", options.options);
  // After a failed open the copy is still ours to close; after a successful one TIFFClose does it.
  if (!t) close(copy);
  return Handle(t);
}

// An unknown tag leaves the output untouched; a later failure leaves it reset, with only tag and
// type filled in.
bool read(TIFF* t, uint16_t tag, TagValue& value) {
  const TIFFField* field = TIFFFindField(t, tag, TIFF_ANY);
  if (!field) return false;
  const TIFFDataType type = TIFFFieldDataType(field);
  value = TagValue();
  value.tag = tag;
  value.type = static_cast<uint16_t>(type);
  if (type == TIFF_ASCII) {
    char* text = nullptr;
    if (TIFFFieldPassCount(field)) {
      uint32_t count = 0;
      // libtiff writes the count through the pointer it is given, so the variable must have
      // exactly the width the field declares, here and in the numeric branch.
      if (TIFFFieldSetGetCountSize(field) == 4) {
        if (!TIFFGetField(t, tag, &count, &text)) return false;
      } else {
        uint16_t count16 = 0;
        if (!TIFFGetField(t, tag, &count16, &text)) return false;
        count = count16;
      }
      // Counted text may lack a terminating zero, so the count limits the search: four bytes "abc"
      // and a zero give "abc".
      if (text) value.text.assign(text, strnlen(text, count));
    } else {
      if (!TIFFGetField(t, tag, &text)) return false;
      if (text) value.text = text;
    }
    return true;
  }
  // The size of one element in memory, not in the file: a rational takes 8 bytes in the file but
  // may be a 4-byte float here.
  const int size = TIFFFieldSetGetSize(field);
  if (size <= 0) return false;
  const void* p = nullptr;
  uint64_t count = 0;
  // Room and alignment for one value of up to 8 bytes; libtiff fills only the bytes its storage
  // type needs.
  alignas(8) uint8_t scalar[8] = {};
  if (TIFFFieldPassCount(field)) {
    if (TIFFFieldSetGetCountSize(field) == 4) {
      uint32_t c = 0;
      if (!TIFFGetField(t, tag, &c, &p)) return false;
      count = c;
    } else {
      uint16_t c = 0;
      if (!TIFFGetField(t, tag, &c, &p)) return false;
      count = c;
    }
  } else if (TIFFFieldReadCount(field) == 1) {
    if (!TIFFGetField(t, tag, scalar)) return false;
    p = scalar;
    count = 1;
  } else if (TIFFFieldReadCount(field) > 1) {
    // A fixed-count array comes as a pointer alone, so its length is taken from the field
    // description.
    if (!TIFFGetField(t, tag, &p)) return false;
    count = static_cast<uint64_t>(TIFFFieldReadCount(field));
  } else {
    // A variable count that libtiff doesn't hand over can't be known here, so such a tag is
    // reported as not read.
    return false;
  }
  if (!p && count > 0) return false;
  value.numbers.reserve(count);
  // The pointer may lead into libtiff's own storage, so the values are converted at once rather
  // than kept as a pointer.
  for (uint64_t i = 0; i < count; ++i) value.numbers.push_back(element(p, i, size, type));
  return true;
}

// A text tag also gives an empty list, since reading one fills only the text.
std::vector<double> numbers(TIFF* t, uint16_t tag) {
  TagValue value;
  return read(t, tag, value) ? value.numbers : std::vector<double>();
}

std::string text(TIFF* t, uint16_t tag) {
  TagValue value;
  return read(t, tag, value) ? value.text : std::string();
}

bool write(TIFF* t, const TagValue& value) {
  if (value.type == TIFF_ASCII) return writeText(t, value.tag, value.text);
  return write(t, value.tag, value.type, value.numbers);
}

bool write(TIFF* t, uint16_t tag, uint16_t type, const std::vector<double>& numbers) {
  if (numbers.empty()) return false;
  const TIFFField* field = TIFFFindField(t, tag, TIFF_ANY);
  if (!field) {
    // libtiff keeps the pointer to the name: a literal.
    static char name[] = "DNGTag";
    // Declares the tag on this handle as a custom field with a 32-bit count passed before the
    // data, so it takes the counted path below. The lookup is repeated because the field exists
    // only after the merge.
    TIFFFieldInfo info{tag,  TIFF_VARIABLE2, TIFF_VARIABLE2, static_cast<TIFFDataType>(type),
                       FIELD_CUSTOM, 1, 1, name};
    if (TIFFMergeFieldInfo(t, &info, 1) != 0) return false;
    field = TIFFFindField(t, tag, TIFF_ANY);
    if (!field) return false;
  }
  // From here libtiff's type counts, not the argument: the bytes must match what libtiff will
  // read.
  const TIFFDataType storedType = TIFFFieldDataType(field);
  const int size = TIFFFieldSetGetSize(field);
  if (size <= 0) return false;
  if (TIFFFieldPassCount(field)) {
    const std::vector<uint8_t> data = storage(numbers, size, storedType);
    if (TIFFFieldSetGetCountSize(field) == 4) {
      return TIFFSetField(t, tag, static_cast<uint32_t>(numbers.size()), data.data()) == 1;
    }
    // A 16-bit count travels through variable arguments as int, hence the cast.
    return TIFFSetField(t, tag, static_cast<int>(numbers.size()), data.data()) == 1;
  }
  const int fixed = TIFFFieldWriteCount(field);
  if (fixed > 1) {
    // libtiff reads exactly this many elements without being told a count, so three numbers for a
    // tag of four would make it read past the buffer.
    if (numbers.size() != static_cast<size_t>(fixed)) return false;
    const std::vector<uint8_t> data = storage(numbers, size, storedType);
    return TIFFSetField(t, tag, data.data()) == 1;
  }
  if (numbers.size() != 1) return false;
  // A single value goes through varargs: promoted to int, uint32, uint64 or double.
  if (realType(storedType)) return TIFFSetField(t, tag, numbers[0]) == 1;
  if (size == 8) return TIFFSetField(t, tag, static_cast<uint64_t>(numbers[0])) == 1;
  if (size == 4) return TIFFSetField(t, tag, static_cast<uint32_t>(numbers[0])) == 1;
  return TIFFSetField(t, tag, static_cast<int>(numbers[0])) == 1;
}

// A tag libtiff doesn't know is declared as counted ASCII first. Empty text is accepted and stored
// as a lone zero in the counted form.
bool writeText(TIFF* t, uint16_t tag, const std::string& text) {
  const TIFFField* field = TIFFFindField(t, tag, TIFF_ANY);
  if (!field) {
    static char name[] = "DNGText";
    TIFFFieldInfo info{tag,          TIFF_VARIABLE2, TIFF_VARIABLE2, TIFF_ASCII,
                       FIELD_CUSTOM, 1,              1,              name};
    if (TIFFMergeFieldInfo(t, &info, 1) != 0) return false;
    field = TIFFFindField(t, tag, TIFF_ANY);
    if (!field) return false;
  }
  if (TIFFFieldPassCount(field)) {
    // Counted text carries its terminating zero.
    if (TIFFFieldSetGetCountSize(field) == 4) {
      return TIFFSetField(t, tag, static_cast<uint32_t>(text.size() + 1), text.c_str()) == 1;
    }
    return TIFFSetField(t, tag, static_cast<int>(text.size() + 1), text.c_str()) == 1;
  }
  // Without a count the text ends at its first zero, so anything after an embedded zero is lost.
  return TIFFSetField(t, tag, text.c_str()) == 1;
}

}  // namespace tiff
}  // namespace dng
}  // namespace vlq
