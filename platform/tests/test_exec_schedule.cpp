// Schedule orders: the order in which a block's runnable threads resume.
#include "exec_test_support.h"
#include "kernels/exec_kernels.h"

#include <hostgpu_testing.h>

#include <algorithm>
#include <numeric>

namespace {

using hostgpu::testing::ScheduleOrder;
using hostgpu::testing::ScopedSchedule;

std::vector<int> resume_order(int threads) {
  DeviceBuffer<int> d_order(threads);
  launch_resume_order(d_order.get(), threads);
  EXPECT_EQ(hipGetLastError(), hipSuccess);
  return d_order.download();
}

TEST(Schedule, AscendingResumesByFlatIndex) {
  ScopedSchedule s(ScheduleOrder::ascending);
  std::vector<int> expected(300);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(resume_order(300), expected);
}

TEST(Schedule, DescendingResumesFromTheLastThread) {
  ScopedSchedule s(ScheduleOrder::descending);
  std::vector<int> expected(300);
  for (int i = 0; i < 300; ++i) expected[i] = 299 - i;
  EXPECT_EQ(resume_order(300), expected);
}

TEST(Schedule, ShuffleIsASeededPermutation) {
  std::vector<int> first, again, other;
  {
    ScopedSchedule s(ScheduleOrder::shuffle, 7);
    first = resume_order(512);
    again = resume_order(512);
  }
  {
    ScopedSchedule s(ScheduleOrder::shuffle, 8);
    other = resume_order(512);
  }
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
  std::vector<int> sorted = first;
  std::sort(sorted.begin(), sorted.end());
  std::vector<int> identity(512);
  std::iota(identity.begin(), identity.end(), 0);
  EXPECT_EQ(sorted, identity);
  EXPECT_NE(first, identity);
}

TEST(Schedule, ScopedSettingIsRestored) {
  const ScheduleOrder before = hostgpu::testing::schedule_order();
  { ScopedSchedule s(ScheduleOrder::descending); }
  EXPECT_EQ(hostgpu::testing::schedule_order(), before);
}

class ScheduleIndependence : public ::testing::TestWithParam<int> {};

// Kernels that synchronise correctly give the same results in every order.
TEST_P(ScheduleIndependence, BarrierTileAndShuffleKernelsDoNotDependOnTheOrder) {
  const ScheduleOrder orders[] = {ScheduleOrder::ascending, ScheduleOrder::descending, ScheduleOrder::shuffle};
  ScopedSchedule s(orders[GetParam() % 3], static_cast<uint64_t>(GetParam()));
  DeviceBuffer<int> d_out(1024);
  launch_barrier_early_exit(d_out.get(), 1024, 900);
  std::vector<int> out = d_out.download();
  for (int t = 0; t < 900; ++t) ASSERT_EQ(out[t], (t + 1) % 900 + 1000);
  launch_tile_sync_exchange(d_out.get(), 1024);
  out = d_out.download();
  for (int t = 0; t < 1024; ++t) ASSERT_EQ(out[t], 7 * (t / 16 * 16 + (t % 16 + 1) % 16));
  std::vector<int> in(1024), masks(1024, 5);
  std::iota(in.begin(), in.end(), 0);
  DeviceBuffer<int> d_in(in), d_masks(masks);
  launch_shuffle_int(kShflXor, d_in.get(), d_masks.get(), 64, d_out.get(), 1024, 1024);
  out = d_out.download();
  for (int t = 0; t < 1024; ++t) ASSERT_EQ(out[t], t ^ 5);
}

INSTANTIATE_TEST_SUITE_P(Orders, ScheduleIndependence, ::testing::Range(0, 6));

}  // namespace
