// Renders the window's images and icon from their SVG sources:
//   render_assets <svg folder> <assets folder>
// PNGs are written at their nominal sizes; tovrin.ico holds PNG-compressed entries from 16
// to 256 pixels, which every current Windows version reads.
#include <QBuffer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

QImage render(const QString& svg, int size) {
  QSvgRenderer renderer(svg);
  if (!renderer.isValid()) {
    std::fprintf(stderr, "render_assets: cannot read %s\n", qPrintable(svg));
    std::exit(1);
  }
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter);
  painter.end();
  return image.convertToFormat(QImage::Format_RGBA8888);
}

QByteArray png_bytes(const QImage& image) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

void put16(std::string& out, unsigned v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
void put32(std::string& out, unsigned v) {
  put16(out, v & 0xffff);
  put16(out, v >> 16);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: render_assets <svg folder> <assets folder>\n");
    return 2;
  }
  QGuiApplication app(argc, argv);
  const QString src = QString::fromLocal8Bit(argv[1]);
  const QString out = QString::fromLocal8Bit(argv[2]);
  const std::vector<std::pair<const char*, std::pair<const char*, int>>> images = {
      {"brand.svg", {"brand-header-36.png", 36}},
      {"watermark.svg", {"brand-watermark-96.png", 96}},
      {"ui-browse.svg", {"ui-browse-18.png", 18}},
      {"ui-start.svg", {"ui-start-18.png", 18}},
      {"ui-cancel.svg", {"ui-cancel-18.png", 18}},
      {"ui-results.svg", {"ui-results-18.png", 18}},
      {"ui-check.svg", {"ui-check-18.png", 18}},
      {"ui-about.svg", {"ui-about-18.png", 18}},
      {"ui-evidence.svg", {"ui-evidence-18.png", 18}},
      {"ui-video.svg", {"ui-video-18.png", 18}},
  };
  for (const auto& [svg, target] : images) {
    const QImage image = render(src + "/" + svg, target.second);
    if (!image.save(out + "/" + target.first, "PNG")) {
      std::fprintf(stderr, "render_assets: cannot write %s\n", target.first);
      return 1;
    }
  }

  const std::vector<int> sizes = {16, 24, 32, 48, 64, 128, 256};
  std::vector<QByteArray> payloads;
  for (int size : sizes) payloads.push_back(png_bytes(render(src + "/brand.svg", size)));
  std::string ico;
  put16(ico, 0);
  put16(ico, 1);  // icon resource
  put16(ico, static_cast<unsigned>(sizes.size()));
  unsigned offset = 6 + 16 * static_cast<unsigned>(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const int s = sizes[i];
    ico += static_cast<char>(s >= 256 ? 0 : s);  // 0 means 256
    ico += static_cast<char>(s >= 256 ? 0 : s);
    ico += '\0';  // no palette
    ico += '\0';
    put16(ico, 1);   // colour planes
    put16(ico, 32);  // bits per pixel
    put32(ico, static_cast<unsigned>(payloads[i].size()));
    put32(ico, offset);
    offset += static_cast<unsigned>(payloads[i].size());
  }
  for (const QByteArray& p : payloads)
    ico.append(p.constData(), static_cast<std::size_t>(p.size()));
  std::ofstream(qPrintable(out + "/tovrin.ico"), std::ios::binary) << ico;
  return 0;
}
