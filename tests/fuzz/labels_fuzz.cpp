// A labels file in each of the three formats; the first byte picks the format.
#include "fuzz_support.h"
#include "zembrel/types/labels.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zembrel;
  if (size == 0) return 0;
  const LabelFormat formats[] = {LabelFormat::OnePerLine, LabelFormat::NameIndexCsv, LabelFormat::IndexNameCsv};
  const LabelFormat format = formats[data[0] % 3];
  const auto path = fuzz::write_input("labels.txt", std::span(data + 1, size - 1));
  (void)load_labels(path, format);
  return 0;
}
