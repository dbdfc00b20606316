#include "video_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <stdexcept>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

namespace fs = std::filesystem;

namespace tovrin::test {

cv::Mat solid(int width, int height, int grey) {
  return cv::Mat(height, width, CV_8UC3, cv::Scalar(grey, grey, grey));
}

bool write_clip(const fs::path& path, const std::string& fourcc, double fps, int width, int height,
                int frame_count, const std::function<cv::Mat(int)>& frame_at) {
  cv::VideoWriter writer;
  const int code = cv::VideoWriter::fourcc(fourcc[0], fourcc[1], fourcc[2], fourcc[3]);
  if (!writer.open(path.string(), cv::CAP_FFMPEG, code, fps, cv::Size(width, height))) {
    return false;
  }
  for (int i = 0; i < frame_count; ++i) writer.write(frame_at(i));
  writer.release();
  return true;
}

namespace {

void put32(std::string& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}
void put16(std::string& out, std::uint16_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
  out.push_back(static_cast<char>(value >> 8));
}
void put_chunk(std::string& out, const char* id, const std::string& body) {
  out.append(id, 4);
  put32(out, static_cast<std::uint32_t>(body.size()));
  out += body;
  if (body.size() % 2 == 1) out.push_back('\0');
}
std::string list(const char* type, const std::string& body) {
  std::string out(type, 4);
  return out + body;
}

}  // namespace

void write_mjpeg_avi(const fs::path& path, double fps, const std::vector<cv::Mat>& frames,
                     std::uint32_t claimed_frames) {
  if (frames.empty()) throw std::invalid_argument("no frames");
  const auto n = static_cast<std::uint32_t>(frames.size());
  const std::uint32_t claimed = std::max(n, claimed_frames);
  const auto w = static_cast<std::uint32_t>(frames.front().cols);
  const auto h = static_cast<std::uint32_t>(frames.front().rows);
  const auto rate = static_cast<std::uint32_t>(std::lround(fps));

  std::string avih;
  put32(avih, static_cast<std::uint32_t>(1000000 / rate));
  put32(avih, 0);
  put32(avih, 0);
  put32(avih, 0x10);  // has an index
  put32(avih, claimed);
  put32(avih, 0);
  put32(avih, 1);
  put32(avih, 1 << 20);
  put32(avih, w);
  put32(avih, h);
  for (int i = 0; i < 4; ++i) put32(avih, 0);

  std::string strh("vidsMJPG", 8);
  put32(strh, 0);
  put16(strh, 0);
  put16(strh, 0);
  put32(strh, 0);
  put32(strh, 1);     // scale
  put32(strh, rate);  // rate
  put32(strh, 0);
  put32(strh, claimed);
  put32(strh, 1 << 20);
  put32(strh, 0xFFFFFFFF);
  put32(strh, 0);
  put16(strh, 0);
  put16(strh, 0);
  put16(strh, static_cast<std::uint16_t>(w));
  put16(strh, static_cast<std::uint16_t>(h));

  std::string strf;
  put32(strf, 40);
  put32(strf, w);
  put32(strf, h);
  put16(strf, 1);
  put16(strf, 24);
  strf.append("MJPG", 4);
  put32(strf, w * h * 3);
  for (int i = 0; i < 4; ++i) put32(strf, 0);

  std::string strl_body;
  put_chunk(strl_body, "strh", strh);
  put_chunk(strl_body, "strf", strf);
  std::string hdrl_body;
  put_chunk(hdrl_body, "avih", avih);
  put_chunk(hdrl_body, "LIST", list("strl", strl_body));

  std::string movi_body;
  std::string index;
  for (const cv::Mat& frame : frames) {
    std::vector<uchar> jpeg;
    cv::imencode(".jpg", frame, jpeg);
    const std::string data(jpeg.begin(), jpeg.end());
    index.append("00dc", 4);
    put32(index, 0x10);  // key frame
    put32(index, static_cast<std::uint32_t>(4 + movi_body.size()));
    put32(index, static_cast<std::uint32_t>(data.size()));
    put_chunk(movi_body, "00dc", data);
  }

  std::string riff_body("AVI ", 4);
  put_chunk(riff_body, "LIST", list("hdrl", hdrl_body));
  put_chunk(riff_body, "LIST", list("movi", movi_body));
  put_chunk(riff_body, "idx1", index);
  std::string file;
  put_chunk(file, "RIFF", riff_body);
  std::ofstream(path, std::ios::binary)
      .write(file.data(), static_cast<std::streamsize>(file.size()));
}

namespace {

class ScriptedCapture final : public ClipCapture {
 public:
  ScriptedCapture(CaptureScript script, std::shared_ptr<CaptureLog> log)
      : script_(std::move(script)), log_(std::move(log)) {}
  bool is_opened() const override { return script_.opens; }
  double frame_rate() override { return script_.frame_rate; }
  double frame_count() override { return script_.frame_count; }
  double position_msec() override { return position_msec_; }
  void seek_msec(double msec) override {
    log_->seeks_msec.push_back(msec);
    seek_seconds_ = msec / 1000.0;
  }
  bool read(cv::Mat& frame) override {
    ++log_->reads;
    const double seconds =
        seek_seconds_ ? *seek_seconds_ : static_cast<double>(index_) / script_.frame_rate;
    seek_seconds_.reset();
    std::optional<cv::Mat> image = script_.frame_at ? script_.frame_at(seconds) : std::nullopt;
    if (!image) return false;
    frame = image->clone();
    index_ = static_cast<std::int64_t>(std::llround(seconds * script_.frame_rate)) + 1;
    position_msec_ = script_.position_msec ? script_.position_msec(seconds) : seconds * 1000.0;
    return true;
  }
  void release() override { ++log_->releases; }

 private:
  CaptureScript script_;
  std::shared_ptr<CaptureLog> log_;
  std::optional<double> seek_seconds_;
  std::int64_t index_ = 0;
  double position_msec_ = 0.0;
};

}  // namespace

CaptureOpener scripted_opener(CaptureScript script, std::shared_ptr<CaptureLog> log) {
  return [script = std::move(script), log = std::move(log)](const fs::path&) {
    ++log->opens;
    return std::make_unique<ScriptedCapture>(script, log);
  };
}

}  // namespace tovrin::test
