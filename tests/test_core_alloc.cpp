// Every allocation of opening, directory reading, tag values and the lookup
// tables fails in turn: the specified message, and nothing left allocated.
#include <gtest/gtest.h>

#include <functional>

#include "support/report_capture.h"
#include "support/tiff_builder.h"
#include "tiff/alloc.h"
#include "tiff/clut.h"
#include "tiff/ifd.h"
#include "tiff/messages.h"
#include "tiff/tags.h"
#include "tiff/tiffimg.h"

namespace {

const std::string kClut = kMsgNoMemClut;

// Has five entries, the number ReadIfd is expected to return below. Tag 320 holds 3 * 16 = 48
// values, one per channel and 4-bit index. Tags 305, 331 and 320 all exceed four bytes, so their
// values lie outside the entries.
TiffBuilder Palette() {
  TiffBuilder b;
  std::vector<uint32_t> map(48, 0x8000);
  b.Short(258, 4).Short(262, 3).Shorts(320, map).Ascii(305, "software").Shorts(331, {1, 2, 3});
  return b;
}

// Expected outcome for one allocation; its position in the vector is the allocation's turn. An
// empty list means the failure must be silent.
struct Step {
  std::vector<std::string> messages;   // reports when this allocation fails
};

// Runs op once to count its allocations, then once per allocation with that
// one failing. op returns whether it succeeded; cleanup runs after each pass
// (it releases what a successful op made); live blocks must come back.
void FailEachAllocation(const std::function<bool()>& op, const std::function<void()>& cleanup,
                        const std::vector<Step>& expected) {
  // Taken as a baseline instead of zero, since the caller may already hold an open image.
  const long live = MxLiveBlocks();
  long before = MxAllocationCount();
  ASSERT_TRUE(op());
  const long n = MxAllocationCount() - before;
  cleanup();
  ASSERT_EQ(MxLiveBlocks(), live);
  // Also guards the indexing below: n equal to the size keeps k - 1 in range.
  ASSERT_EQ(static_cast<size_t>(n), expected.size());
  for (long k = 1; k <= n; ++k) {
    SCOPED_TRACE(k);
    // A new capture for each pass, so reports of earlier passes don't mix in.
    ReportCapture cap;
    MxFailAllocation(k);
    EXPECT_FALSE(op());
    // Reset before cleanup and the next pass, so that this pass's request doesn't carry over.
    MxFailAllocation(0);
    // Compares the whole list, so a missing, extra or reordered report fails too.
    EXPECT_EQ(cap.messages(), expected[static_cast<size_t>(k - 1)].messages);
    // Runs after a failed op as well, so each cleanup must cope with nothing made, such as a null
    // img.
    cleanup();
    EXPECT_EQ(MxLiveBlocks(), live);
  }
}

TEST(CoreAlloc, TiffOpen) {
  TempTiff f(Palette());
  TIFFIMG* img = nullptr;
  auto cleanup = [&] { TiffClose(img); img = nullptr; };
  // Six allocations in the order they are expected: handle, strip info, directory list, then three
  // for the lookup tables.
  const Step read_steps[] = {{{kMsgNoMemHandle}}, {{kMsgNoMemStripInfo}}, {{kMsgNoMemIfdList}},
                             {{kClut}}, {{kClut}}, {{kClut}}};
  FailEachAllocation([&] { return (img = TiffOpen(f.path(), 1)) != nullptr; }, cleanup,
                     std::vector<Step>(std::begin(read_steps), std::end(read_steps)));
  // Mode 3 is expected to make one more allocation, for tag data, between the directory list and
  // the tables.
  const Step update_steps[] = {{{kMsgNoMemHandle}}, {{kMsgNoMemStripInfo}}, {{kMsgNoMemIfdList}},
                               {{kMsgNoMemTagData}}, {{kClut}}, {{kClut}}, {{kClut}}};
  FailEachAllocation([&] { return (img = TiffOpen(f.path(), 3)) != nullptr; }, cleanup,
                     std::vector<Step>(std::begin(update_steps), std::end(update_steps)));
  TempTiff out(Bytes{});
  FailEachAllocation([&] { return (img = TiffOpen(out.path(), 0x42)) != nullptr; }, cleanup,
                     std::vector<Step>(std::begin(update_steps), std::end(update_steps)));
}

TEST(CoreAlloc, ReadIfdAndTagValues) {
  TempTiff f(Palette());
  TIFFIMG* img = TiffOpen(f.path(), 1);
  ASSERT_NE(img, nullptr);
  // One node per entry, dropped ones included.
  FailEachAllocation([&] { return ReadIfd(img, 1) == 5; }, [&] { ClearIfdList(img); },
                     std::vector<Step>(5, Step{{kMsgNoMemIfdList}}));
  // The last cleanup above emptied the list, and GetTagValue needs the entries again.
  ASSERT_EQ(ReadIfd(img, 1), 5);
  TAGIMG* t = nullptr;
  // Checks the library's own count of tag values after every pass, besides the live blocks.
  auto release = [&] { FreeTagValue(t); t = nullptr; EXPECT_EQ(g_lib.live_tagimg, 0); };
  for (uint16_t tag : {305, 331, 320}) {
    SCOPED_TRACE(tag);
    FailEachAllocation([&] { return (t = GetTagValue(img, tag)) != nullptr; }, release,
                       std::vector<Step>(2, Step{{kMsgNoMemTagData}}));
  }
  TiffClose(img);
}

TEST(CoreAlloc, LookupTables) {
  TempTiff f(Palette());
  TIFFIMG* img = TiffOpen(f.path(), 1);
  ASSERT_NE(img, nullptr);
  ASSERT_EQ(ReadIfd(img, 1), 5);
  img->bits_per_sample = 4;
  FreeClut(img);   // the table TiffOpen made
  // Called only after a failed build: even if the third allocation fails, no table pointer may
  // remain set from the first two.
  auto tables_gone = [&] {
    EXPECT_EQ(img->clut_red, nullptr);
    EXPECT_EQ(img->clut_green, nullptr);
    EXPECT_EQ(img->clut_blue, nullptr);
  };
  // One step for each of the red, green and blue tables, all with the same message.
  const std::vector<Step> three(3, Step{{kClut}});
  // The colormap case expects a buffer allocation before its three tables. It and the grey case
  // set has_colormap themselves, so neither depends on which builder ran before.
  struct Builder {
    const char* name;
    std::function<int16_t()> build;
    std::vector<Step> steps;
  } builders[] = {
      {"colormap", [&] { img->has_colormap = 1; return MakeColormapClut(img, 4, 4, 4); },
       {{{kMsgNoMemColorMapBuffer}}, {{kClut}}, {{kClut}}, {{kClut}}}},
      {"grey", [&] { img->has_colormap = 0; return MakeColormapClut(img, 4, 4, 4); }, three},
      {"bilevel", [&] { return MakeBilevelClut(img); }, three},
      {"gamma", [&] { return MakeGammaClut(img, 2.2); }, three},
      {"towns256", [&] { return MakeTowns256Clut(img); }, three},
      {"towns16", [&] { return MakeTowns16Clut(img); }, three},
  };
  for (Builder& b : builders) {
    SCOPED_TRACE(b.name);
    // The tables of a successful pass are freed so every pass starts alike.
    FailEachAllocation(
        [&] {
          // Builders return 0 for success, which is turned into the true that FailEachAllocation
          // expects.
          bool ok = b.build() == 0;
          if (!ok) tables_gone();
          return ok;
        },
        [&] { FreeClut(img); }, b.steps);
  }
  // The single empty Step means a failed invert table must give a nonzero result without any
  // report. Clearing the pointer keeps later passes and TiffClose from meeting freed memory.
  FailEachAllocation([&] { return MakeInvertTable(img) == 0; },
                     [&] { MxFree(img->invert_table); img->invert_table = nullptr; },
                     std::vector<Step>(1, Step{}));
  TiffClose(img);
}

}  // namespace
