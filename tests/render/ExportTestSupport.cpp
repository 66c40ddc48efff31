/*
 * Builds fixed test pictures and an in-memory row source for the export writers, and runs the
 * outside tools that check the written files. MakePixels derives every BGRA pixel from its
 * position, the pattern and the seed, so TTestImage can recompute any frame's expected picture
 * later through FramePixels. BeginFile switches the served merged image to that frame's pixels,
 * and each row request first runs OnRow and then counts itself in RowsServed. RunProcess forks,
 * execs and drains the child's stdout and stderr, and DecodeWithPillow builds on it to collect
 * read_image.py's key=value lines and raw pixel files. ToRgb and Psnr put the expected pixels into
 * the readers' byte order and score how close the decoded bytes are.
 */
#include "ExportTestSupport.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>

namespace zb::testing {

namespace {

// Mixes the three inputs into 32 bits with unsigned wrap-around arithmetic, so negative or large
// inputs still give a defined result. The same (x, y, seed) always gives the same value, which
// keeps Noise and the Textured red channel reproducible.
std::uint32_t Hash(int x, int y, int seed) {
  std::uint32_t h = static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y) * 19349663u ^
                    static_cast<std::uint32_t>(seed) * 83492791u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return h;
}

// Saturates rather than wraps. Textured's (x + seed) * 255 / wx passes 255 once the seed shifts x
// past the edge: x=5, seed=3, wx=6 gives 340, which is stored as 255.
std::uint8_t Byte(int value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 255)); }

}  // namespace

TPixels MakePixels(int width, int height, TPattern pattern, int seed, bool transparent) {
  // The pixel buffer is zero-initialised, and its size is computed in size_t so a large width
  // times height does not overflow int.
  TPixels p{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  // wx and wy are at least 1, so the gradient divisions stay defined for an image one pixel wide
  // or tall. With width 1 the only column gets 0*255/1 = 0.
  int wx = std::max(width - 1, 1), wy = std::max(height - 1, 1);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Pixels are stored row-major, four bytes each, with the same indexing as TPixels::At.
      std::uint8_t* px = &p.Bgra[(static_cast<std::size_t>(y) * width + x) * 4];
      std::uint32_t h = Hash(x, y, seed);
      switch (pattern) {
        case TPattern::Textured:
          px[0] = Byte((x + seed) * 255 / wx);
          px[1] = Byte(y * 255 / wy);
          // Where (x/16 + y) is a multiple of 3, red is a run of the constant 200 that changes
          // only every 16 columns. Elsewhere it takes the hash's low byte, so one picture has both
          // runs and noise.
          px[2] = ((x / 16 + y) % 3 == 0) ? std::uint8_t{200} : static_cast<std::uint8_t>(h);
          break;
        case TPattern::Smooth:
          px[0] = Byte(x * 255 / wx);
          px[1] = Byte(y * 255 / wy);
          // Red is a seed offset of seed*37 % 128 (0..127 for non-negative seeds) plus a diagonal
          // ramp of 0..127. Successive frames therefore differ by a uniform shift.
          px[2] = Byte((seed * 37) % 128 + (x + y) * 127 / (wx + wy));
          break;
        case TPattern::Noise:
          px[0] = static_cast<std::uint8_t>(h);
          px[1] = static_cast<std::uint8_t>(h >> 8);
          px[2] = static_cast<std::uint8_t>(h >> 16);
          break;
      }
      // k cycles 0..6 along the diagonals. With transparent set, k=0 gives fully clear pixels and
      // k=1 fully opaque ones. The other five of every seven pixels take a position-derived alpha
      // that wraps mod 256 through the cast.
      int k = (x + y + seed) % 7;
      px[3] = !transparent ? std::uint8_t{255}
              : k == 0     ? std::uint8_t{0}
              : k == 1     ? std::uint8_t{255}
                           : static_cast<std::uint8_t>(x * 31 + y * 17);
    }
  }
  return p;
}

TTestImage::TTestImage(int width, int height, TPattern pattern, bool transparent)
    : FWidth(width), FHeight(height), FPattern(pattern), FTransparent(transparent) {
  // Frame 1's pixels are served until the first BeginFile, so rows can be read before any file
  // begins.
  FMerged = FramePixels(1);
}

TPixels TTestImage::FramePixels(int frame) const {
  return MakePixels(FWidth, FHeight, FPattern, frame, FTransparent);
}

void TTestImage::BeginFile(int frame, const std::string& fileName) {
  // Every call is recorded in order, so a test can check the frame numbers and that a movie is
  // named only once.
  Files.emplace_back(frame, fileName);
  // Rows served after this match FramePixels(frame) exactly.
  FMerged = FramePixels(frame);
}

void TTestImage::GetMergedRow(int y, std::uint8_t* buffer, bool alpha) {
  // The writer may ask only for rows 0..height-1; any other row fails the test.
  EXPECT_GE(y, 0);
  EXPECT_LT(y, FHeight);
  // OnRow runs before the counter is incremented, so a row whose hook throws is not counted in
  // RowsServed.
  if (OnRow) OnRow();
  ++RowsServed;
  for (int x = 0; x < FWidth; ++x) {
    const std::uint8_t* px = FMerged.At(x, y);
    // Bytes go out in stored BGRA order. Without alpha only blue, green and red are copied,
    // packing the row into width*3 bytes.
    std::memcpy(buffer, px, alpha ? 4 : 3);
    buffer += alpha ? 4 : 3;
  }
}

TExportLayerInfo TTestImage::GetLayerInfo(int layer) {
  // at() throws std::out_of_range for a layer index past Layers.
  return Layers.at(static_cast<std::size_t>(layer)).Info;
}

void TTestImage::GetLayerRow(int layer, int y, std::uint8_t* buffer) {
  if (OnRow) OnRow();
  ++RowsServed;
  const TPixels& pixels = Layers.at(static_cast<std::size_t>(layer)).Pixels;
  // Copies a whole row of width*4 BGRA bytes, so each layer's pixels must be at least as wide as
  // the image.
  std::memcpy(buffer, pixels.At(0, y), static_cast<std::size_t>(FWidth) * 4);
}

// Fills in the size and fixed texts: a title, an author, comments with a CRLF line break, and a
// creation date. Format tests can then compare the metadata with known values.
void Describe(TExportImage& writer, int width, int height) {
  TExportDescription& d = writer.Description();
  d.Width = width;
  d.Height = height;
  d.Title = "Spiral Bay";
  d.Author = "Ada Example";
  d.Comments = "First line\r\nsecond line";
  d.CreationDate = {2024, 3, 5, 14, 7, 9};
}

// ---------------------------------------------------------------- processes

TProcessResult RunProcess(const std::vector<std::string>& args) {
  TProcessResult result;
  int out[2], err[2];
  // When a pipe cannot be created, ExitCode stays -1 and both outputs stay empty.
  if (pipe(out) != 0 || pipe(err) != 0) return result;
  pid_t pid = fork();
  // In the child, stdout and stderr are redirected to the write ends. All four original
  // descriptors are then closed, so the parent reaches end-of-file once the child's copies are
  // gone.
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    close(out[1]);
    close(err[1]);
    std::vector<char*> argv;
    // argv points into the strings in args, which live until execvp runs. The cast only fits the
    // exec signature.
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    // This line runs only when execvp returns, meaning the program could not be started. _exit
    // skips the copied parent's exit handlers and stdio buffers.
    _exit(127);
  }
  // The parent must close its own write ends, or its reads would never see end-of-file.
  close(out[1]);
  close(err[1]);
  // Both pipes are drained together with poll, so a child that fills one pipe while the other goes
  // unread cannot stall.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* targets[2] = {&result.Out, &result.Err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // Closed pipes are marked -1 and skipped. POLLHUP is included so that a hang-up with no data
      // still leads to the read that closes the pipe.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buffer[65536];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        targets[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        // A read of 0 (end-of-file) or an error closes that pipe. The loop ends when both pipes
        // are closed.
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  // The child is reaped only after both pipes close. Death by a signal maps to -1.
  waitpid(pid, &status, 0);
  result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

int RunWithFileSizeLimit(unsigned long limit, const std::function<int()>& body) {
  // Buffered stdio is flushed before the fork, so pending output is not written twice, once by
  // each process.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG. The writer's error handling
    // then runs instead of the child being killed.
    signal(SIGXFSZ, SIG_IGN);
    rlimit fileSize{limit, limit};
    setrlimit(RLIMIT_FSIZE, &fileSize);
    // The child exits with 99 when body throws a std::exception, after printing its message to
    // stderr.
    int code = 99;
    try {
      code = body();
    } catch (const std::exception& error) {
      fprintf(stderr, "unexpected exception: %s\n", error.what());
    }
    fflush(nullptr);
    // _exit keeps the child from running the test framework's exit handlers; stdio was flushed
    // just before.
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool HaveProgram(const std::string& name) {
  // The check goes through sh because command -v is a shell builtin; exit status 0 means the
  // program was found.
  return RunProcess({"sh", "-c", "command -v " + name}).ExitCode == 0;
}

const std::string& PillowPython() {
  // The interpreter is probed once, on the first call, and the result is cached in the
  // function-local static.
  static const std::string python = [] {
    // Debian's interpreter first: Pillow comes from python3-pil.
    for (const char* candidate : {"/usr/bin/python3", "python3"}) {
      // A candidate is chosen only if it can import PIL.Image. An empty result means no candidate
      // could.
      if (RunProcess({candidate, "-c", "import PIL.Image"}).ExitCode == 0) return std::string(candidate);
    }
    return std::string();
  }();
  return python;
}

// Lines are split on '\n' only, so a '\r' before it stays in the value. Lines without '=' are
// skipped, only the first '=' splits, and a repeated key keeps its last value. For example,
// "a=1\nb=x=y\nc" gives a→1 and b→x=y.
std::map<std::string, std::string> ParseKeyValues(const std::string& text) {
  std::map<std::string, std::string> values;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string lineText = text.substr(start, end - start);
    std::size_t equals = lineText.find('=');
    if (equals != std::string::npos) values[lineText.substr(0, equals)] = lineText.substr(equals + 1);
    start = end + 1;
  }
  return values;
}

std::string TDecodedImage::Value(const std::string& key) const {
  auto it = Values.find(key);
  return it == Values.end() ? std::string("<missing>") : it->second;
}

bool DecodeWithPillow(const std::string& fileName, TDecodedImage& decoded) {
  // The script writes the merged pixels to this path and any layers to path.layer1, path.layer2,
  // and so on.
  std::string raw = fileName + ".raw";
  TProcessResult result =
      RunProcess({PillowPython(), std::string(ZB_RENDER_TEST_DIR) + "/read_image.py", fileName, raw});
  // EXPECT marks the test failed, and the false return lets the caller stop.
  EXPECT_EQ(result.ExitCode, 0) << "Pillow could not read " << fileName << ":\n" << result.Err;
  if (result.ExitCode != 0) return false;
  decoded.Values = ParseKeyValues(result.Out);
  decoded.Pixels = ReadBytes(raw);
  // Clearing the layers keeps a reused TDecodedImage from holding an earlier decode's layers.
  decoded.Layers.clear();
  // Layers are read from .layer1 upward until the first missing number, so a gap ends the list.
  for (int i = 1; FileExists(raw + ".layer" + std::to_string(i)); ++i) {
    decoded.Layers.push_back(ReadBytes(raw + ".layer" + std::to_string(i)));
  }
  return true;
}

std::vector<std::uint8_t> ToRgb(const TPixels& pixels, bool alpha) {
  std::vector<std::uint8_t> rgb;
  // Four bytes per pixel is enough room for both the RGB and the RGBA output.
  rgb.reserve(pixels.Bgra.size());
  for (std::size_t i = 0; i < pixels.Bgra.size(); i += 4) {
    // Swaps blue and red to turn stored BGRA into the readers' RGB order.
    rgb.push_back(pixels.Bgra[i + 2]);
    rgb.push_back(pixels.Bgra[i + 1]);
    rgb.push_back(pixels.Bgra[i]);
    if (alpha) rgb.push_back(pixels.Bgra[i + 3]);
  }
  return rgb;
}

double Psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  // Buffers of different sizes, or empty ones, give 0 dB, which fails any positive threshold.
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
  }
  // Identical buffers would divide by a zero mean squared error, so they return infinity instead.
  if (sum == 0) return std::numeric_limits<double>::infinity();
  // The formula is 10·log10(255² / mean squared error). For example, a mean squared error of
  // 65.025 gives 10·log10(1000) = 30 dB.
  return 10 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(a.size())));
}

std::vector<std::uint8_t> ReadBytes(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  // A missing or unreadable file yields an empty vector.
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::uint32_t Le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  // Little-endian byte order. at() throws past the end, and the top byte is widened to uint32
  // before the 24-bit shift so it cannot reach int's sign bit.
  return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | static_cast<std::uint32_t>(b.at(at + 3)) << 24;
}
std::uint16_t Le16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b.at(at) | b.at(at + 1) << 8);
}
std::uint32_t Be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  // Big-endian byte order. The top byte is widened for the same reason as in Le32.
  return static_cast<std::uint32_t>(b.at(at)) << 24 | b.at(at + 1) << 16 | b.at(at + 2) << 8 | b.at(at + 3);
}
std::uint16_t Be16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b.at(at) << 8 | b.at(at + 1));
}

std::vector<std::string> FolderFiles(const std::string& folder) {
  std::vector<std::string> names;
  // A missing or unreadable folder gives an empty list.
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  // readdir returns entries in no set order, so the names are sorted for stable comparisons.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zb::testing
