#include "producer/block_compressor.h"

#include <LzmaDec.h>
#include <LzmaEnc.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "producer/side_by_side.h"

namespace {

void* Allocate(void*, size_t size) { return std::malloc(size); }
void Release(void*, void* block) { std::free(block); }
ISzAlloc allocator = {&Allocate, &Release};

std::vector<uint8_t> Decoded(const std::vector<uint8_t>& block, size_t size) {
  std::vector<uint8_t> out(size + 1);
  SizeT outSize = out.size();
  SizeT inSize = block.size() - LZMA_PROPS_SIZE;
  ELzmaStatus status;
  SRes result = LzmaDecode(out.data(), &outSize, block.data() + LZMA_PROPS_SIZE,
                           &inSize, block.data(), LZMA_PROPS_SIZE,
                           LZMA_FINISH_END, &status, &allocator);
  EXPECT_EQ(result, SZ_OK);
  EXPECT_EQ(status, LZMA_STATUS_FINISHED_WITH_MARK);
  out.resize(outSize);
  return out;
}

// Bytes that compress some: runs of a few values with now and then a
// random one.
std::vector<uint8_t> Sample(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245 + 12345;
    bytes[i] = (seed >> 28) == 0 ? static_cast<uint8_t>(seed >> 16)
                                 : static_cast<uint8_t>(i / 64 % 7);
  }
  return bytes;
}

// The encoders and their tables are kept from one block to the next and
// shared by the threads of a side-by-side choice: blocks of sizes whose
// tables differ, coded on two threads at once in opposite orders and at
// both levels, each decode to their own bytes, and each is coded the same
// again after all the others.
TEST(CompressBlock, BlocksOfManySizesOnTwoThreadsDecodeToTheirBytes) {
  const size_t sizes[] = {0, 1, 300, 5000, 70000, 300000};
  const size_t count = sizeof sizes / sizeof sizes[0];
  auto run = [&](bool backwards, uint32_t seed) {
    std::vector<std::vector<uint8_t>> firsts;
    for (int pass = 0; pass < 2; ++pass) {
      for (int level : {2, 0}) {
        for (size_t i = 0; i < count; ++i) {
          const size_t size = sizes[backwards ? count - 1 - i : i];
          std::vector<uint8_t> bytes = Sample(size, seed + i);
          std::vector<uint8_t> block =
              CompressBlock(bytes.data(), bytes.size(), kMaxWindowLog, level,
                            level == 0 ? kFileModel : kInstructionModel);
          if (pass == 0) {
            EXPECT_EQ(Decoded(block, size), bytes) << size << " at " << level;
            firsts.push_back(block);
          } else {
            EXPECT_EQ(firsts[(level == 0 ? count : 0) + i], block)
                << size << " at " << level << ", again";
          }
        }
      }
    }
  };
  RunSideBySide([&] { run(false, 1); }, [&] { run(true, 100); });
}

// What a new encoder makes of `bytes` with the settings CompressBlock
// gives a block of their size at `level`.
std::vector<uint8_t> NewlyCoded(const std::vector<uint8_t>& bytes, int level,
                                const StreamModel& model) {
  CLzmaEncProps properties;
  LzmaEncProps_Init(&properties);
  properties.level = level != 0 ? level : 9;
  if (level == 0) properties.fb = 273;
  properties.dictSize = 4096;
  while (properties.dictSize < bytes.size()) properties.dictSize *= 2;
  properties.writeEndMark = 1;
  properties.numThreads = 1;
  properties.lc = model.literalContext;
  properties.lp = model.literalPosition;
  properties.pb = model.position;
  std::vector<uint8_t> block(LZMA_PROPS_SIZE + bytes.size() * 2 + 64);
  SizeT written = block.size() - LZMA_PROPS_SIZE;
  SizeT headerSize = LZMA_PROPS_SIZE;
  EXPECT_EQ(SZ_OK,
            LzmaEncode(block.data() + LZMA_PROPS_SIZE, &written, bytes.data(),
                       bytes.size(), &properties, block.data(), &headerSize, 1,
                       nullptr, &allocator, &allocator));
  block.resize(LZMA_PROPS_SIZE + written);
  return block;
}

// A kept encoder codes a block as a new one does, whatever it coded
// before: blocks whose level, model and dictionary change from one to the
// next, then the same ones again.
TEST(CompressBlock, AKeptEncoderCodesAsANewOne) {
  const StreamModel models[] = {kInstructionModel, kFileModel,
                                kDifferenceModel};
  for (int round = 0; round < 2; ++round) {
    for (size_t size : {300, 5000, 300, 40000}) {
      for (int level : {2, 0}) {
        for (const StreamModel& model : models) {
          std::vector<uint8_t> bytes = Sample(size, 7);
          EXPECT_EQ(NewlyCoded(bytes, level, model),
                    CompressBlock(bytes.data(), bytes.size(), kMaxWindowLog,
                                  level, model))
              << size << " at " << level << ", lc " << model.literalContext;
        }
      }
    }
  }
}

}  // namespace
