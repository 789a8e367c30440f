/*
 * Tests a doubly linked list whose header holds head, tail and count. Nodes belong to the list,
 * while data pointers stay with the caller: removing a node hands its pointer back, and only
 * ZEL_List_Clear frees the data. Most checks go through contents, which verifies the links in both
 * directions before returning the data in order.
 */
#include "platform/zel_list.h"

#include <stdlib.h>

#include <vector>

#include <gtest/gtest.h>

#include "tests/platform/free_watch.h"

namespace {

using zeltest::FreeWatch;

int tag[8];  // data pointers the list carries but never frees (except Clear)

// Walks the list both ways and checks links and count agree.
std::vector<void*> contents(const ZEL_List& list) {
  std::vector<void*> forward, backward;
  const ZEL_List_Node* prev = nullptr;
  for (const ZEL_List_Node* n = list.head; n; n = n->next) {
    EXPECT_EQ(n->prev, prev);
    forward.push_back(n->data);
    prev = n;
  }
  // After the loop prev is the last node, or null for an empty list, so this check covers both.
  EXPECT_EQ(list.tail, prev);
  // Inserting at the front turns the backward walk into forward order, so the two vectors can be
  // compared directly.
  for (const ZEL_List_Node* n = list.tail; n; n = n->prev) backward.insert(backward.begin(), n->data);
  EXPECT_EQ(forward, backward);
  EXPECT_EQ(list.count, forward.size());
  return forward;
}

struct ListTest : ::testing::Test {
  void SetUp() override { ASSERT_EQ(ZEL_List_Init(&list), 0); }
  // Nodes are removed one at a time because ZEL_List_Clear would call free on the tag addresses,
  // which are not heap blocks.
  void TearDown() override {
    while (list.head) ZEL_List_Remove(&list, list.head, nullptr);
  }
  ZEL_List list;
};

TEST_F(ListTest, InsertionsKeepBothDirectionsLinked) {
  // Empty list: the node argument is ignored.
  ASSERT_EQ(ZEL_List_Insert_After(&list, nullptr, &tag[2]), 0);
  EXPECT_EQ(list.head, list.tail);
  ZEL_List_Node* two = list.head;
  // Starting from 2, the order grows to 0 2, then 0 2 4, then 0 1 2 4 and finally 0 1 2 3 4.
  ASSERT_EQ(ZEL_List_Insert_Before(&list, two, &tag[0]), 0);  // new head
  ASSERT_EQ(ZEL_List_Insert_After(&list, two, &tag[4]), 0);   // new tail
  ASSERT_EQ(ZEL_List_Insert_Before(&list, two, &tag[1]), 0);  // middle, before
  ASSERT_EQ(ZEL_List_Insert_After(&list, two, &tag[3]), 0);   // middle, after
  EXPECT_EQ(contents(list), (std::vector<void*>{&tag[0], &tag[1], &tag[2], &tag[3], &tag[4]}));

  // A null node in a non-empty list is refused and changes nothing.
  EXPECT_EQ(ZEL_List_Insert_Before(&list, nullptr, &tag[5]), -1);
  EXPECT_EQ(ZEL_List_Insert_After(&list, nullptr, &tag[5]), -1);
  EXPECT_EQ(list.count, 5u);

  // The empty-list case of insert-before.
  ZEL_List other;
  ZEL_List_Init(&other);
  ASSERT_EQ(ZEL_List_Insert_Before(&other, nullptr, &tag[6]), 0);
  EXPECT_EQ(contents(other), (std::vector<void*>{&tag[6]}));
  // TearDown only empties the fixture's list, so this node has to be removed here.
  ZEL_List_Remove(&other, other.head, nullptr);
}

TEST_F(ListTest, RemoveHandsTheDataBackFromAnyPosition) {
  // In the first round list.tail is null, which is accepted because the list is still empty.
  for (int i = 0; i < 5; i++) ASSERT_EQ(ZEL_List_Insert_After(&list, list.tail, &tag[i]), 0);
  void* data = nullptr;
  ASSERT_EQ(ZEL_List_Remove(&list, list.head->next->next, &data), 0);  // middle
  EXPECT_EQ(data, &tag[2]);
  ASSERT_EQ(ZEL_List_Remove(&list, list.head, &data), 0);
  EXPECT_EQ(data, &tag[0]);
  ASSERT_EQ(ZEL_List_Remove(&list, list.tail, &data), 0);
  EXPECT_EQ(data, &tag[4]);
  EXPECT_EQ(contents(list), (std::vector<void*>{&tag[1], &tag[3]}));
  // Tags 1 and 3 are left, so the tail gives 3 and the last removal gives 1.
  ASSERT_EQ(ZEL_List_Remove(&list, list.tail, &data), 0);
  ASSERT_EQ(ZEL_List_Remove(&list, list.head, &data), 0);  // the only node
  EXPECT_EQ(data, &tag[1]);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.tail, nullptr);
  EXPECT_EQ(list.count, 0u);

  EXPECT_EQ(ZEL_List_Remove(&list, nullptr, &data), -1);
  ZEL_List_Node stray{&tag[7], nullptr, nullptr};
  EXPECT_EQ(ZEL_List_Remove(&list, &stray, &data), -1) << "empty list";
}

TEST_F(ListTest, ClearFreesEveryDataBlockAndZeroesTheHeader) {
  // This must come before the allocations, since a skip returns from the test at once.
  ZEL_REQUIRE_FREE_WATCH();
  void* blocks[3] = {malloc(4), malloc(4), malloc(4)};
  for (void* b : blocks) ASSERT_EQ(ZEL_List_Insert_After(&list, list.tail, b), 0);
  // Watching resets the counters, so it has to happen before the clear.
  FreeWatch::watch({blocks[0], blocks[1], blocks[2]});
  ASSERT_EQ(ZEL_List_Clear(&list), 0);
  // The freed pointers are only compared as addresses here, not read through. A count of 2 would
  // mean a double free.
  for (void* b : blocks) EXPECT_EQ(FreeWatch::freed(b), 1);
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.tail, nullptr);
}

}  // namespace
