// The local handler behind the real watcher and processor, on a temporary
// tree: what a shell change becomes in the snapshot and the change tree.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "sylvane/common/idgenerator/id_generator.h"
#include "sylvane/common/testing/log_capture.h"
#include "sylvane/domain/changedtree/change_tree_test_util.h"
#include "sylvane/domain/fseventprocessor/event_processor.h"
#include "sylvane/domain/fseventprocessor/eventhandler/local_event_handler.h"
#include "sylvane/domain/fseventqueue/event_queue.h"
#include "sylvane/domain/watcher/local/local_file_watcher.h"
#include "sylvane/infra/treecache/fake_repo_test_util.h"

namespace sylvane::eventhandler {
namespace {

namespace stdfs = std::filesystem;
using entity::EntryState;
using entity::LocalSnapshotEntry;

std::shared_ptr<LocalSnapshotEntry> PipelineEntry(const std::string& path, const std::string& name) {
  auto info = fs::Stat(path);
  auto e = std::make_shared<LocalSnapshotEntry>();
  e->ID = std::to_string(info->Inode);
  e->Name = name;
  e->Size = info->Size;
  e->LocalModify = entity::TimeToUnixNano(info->ModTime);
  e->Type = info->IsDir ? entity::EntryType::Dir : entity::EntryType::File;
  e->State = EntryState::Synced;
  e->RemoteFileID = "cloud-" + name;
  return e;
}

class LocalPipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/evh-pipeline-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::ofstream(root_ + "/a.txt") << "hello";
    stdfs::create_directories(root_ + "/sub");
    auto rootEntry = PipelineEntry(root_, root_);
    rootID_ = rootEntry->ID;
    snap_ = snapshot::NewSnapshot<LocalSnapshotEntry>(
        rootEntry, std::make_shared<treecache::testutil::FakeRepo<LocalSnapshotEntry>>(), log::Logger(),
        [](const auto& e) { return e->Clone(); }, [](const auto& e) { return e->State == EntryState::Synced; });
    ASSERT_FALSE(snap_->AddFileParentPath(ctx_, root_, PipelineEntry(root_ + "/a.txt", "a.txt")));
    ASSERT_FALSE(snap_->AddFileParentPath(ctx_, root_, PipelineEntry(root_ + "/sub", "sub")));
    for (auto* q : {&notify_, &fullScan_, &done_}) *q = fseventqueue::NewEventQueue(ctx_, 1000, nullptr, log::Logger());
    retry_ = fseventqueue::NewRetryEventQueue(ctx_, 1000, nullptr, log::Logger());
    auto gen = std::make_shared<watcher::StatIDGeneratorImpl>(std::make_shared<idgenerator::IDGeneratorImpl>("p", 1));
    handler_ = NewLocalEventHandler(root_, snap_, log::Logger(), ScanWithScanner(nullptr), StatWithGenerator(gen));
    processor_ = fseventprocessor::NewLocalEventProcessor(100, root_, rootID_, notify_, fullScan_, done_, retry_,
                                                          handler_, std::chrono::seconds(1), log::Logger(),
                                                          [this](const fsevent::EventPtr&) {
                                                            std::lock_guard l(mu_);
                                                            ++handled_;
                                                            cv_.notify_all();
                                                          });
    watcher_ = std::make_unique<watcher::LocalFileWatcher>(
        ctx_, "w", root_, nullptr,
        [this](const runtime::Context&, const fsevent::EventPtr& e) { (void)notify_->Push(e); }, gen, log::Logger());
    ASSERT_FALSE(watcher_->Init());
    ASSERT_FALSE(watcher_->Start());
  }
  void TearDown() override {
    if (watcher_) (void)watcher_->Stop();
    processor_->Stop();
    for (auto& q : {notify_, fullScan_, done_, retry_}) q->Close();
    stdfs::remove_all(root_);
  }
  // One pass: runs until the watchdog ends it after the changes settle.
  std::shared_ptr<changedtree::LocalChangeTree> Pass() {
    auto ctrl = fseventprocessor::NewProcessCtrl(ctx_, std::chrono::seconds(1), std::chrono::seconds(5), 100);
    processor_->Process(ctrl);
    return processor_->WaitChangeTree();
  }

  runtime::Context ctx_;
  std::string root_;
  std::string rootID_;
  std::shared_ptr<snapshot::Snapshot<LocalSnapshotEntry>> snap_;
  std::shared_ptr<fseventqueue::EventQueue> notify_, fullScan_, done_, retry_;
  std::shared_ptr<LocalEventHandler> handler_;
  std::unique_ptr<fseventprocessor::LocalEventProcessor> processor_;
  std::unique_ptr<watcher::LocalFileWatcher> watcher_;
  std::mutex mu_;
  std::condition_variable cv_;
  int handled_ = 0;
};

TEST_F(LocalPipelineTest, AMoveWithinTheTreeBecomesOneMoveKeepingTheCloudLink) {
  stdfs::rename(root_ + "/a.txt", root_ + "/sub/b.txt");
  auto tree = Pass();
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(changedtree::testutil::Flat(*tree, root_),
            (std::vector<std::string>{"sub/b.txt:Move<" + root_ + "/a.txt"}));
  auto moved = snap_->GetFileByPath(ctx_, root_ + "/sub/b.txt");
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)->RemoteFileID, "cloud-a.txt");
  EXPECT_EQ((*moved)->State, EntryState::Uploading);
  EXPECT_FALSE(snap_->GetFileByPath(ctx_, root_ + "/a.txt"));
}

TEST_F(LocalPipelineTest, AWriteInPlaceBecomesAModifyAndANewFileACreate) {
  std::ofstream(root_ + "/a.txt", std::ios::app) << " world";
  std::ofstream(root_ + "/n.txt") << "new";
  auto tree = Pass();
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(changedtree::testutil::Flat(*tree, root_), (std::vector<std::string>{"a.txt:Modify", "n.txt:Create"}));
  auto a = snap_->GetFileByPath(ctx_, root_ + "/a.txt");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->Size, 11);
  EXPECT_EQ((*a)->RemoteFileID, "cloud-a.txt");
}

TEST_F(LocalPipelineTest, ARemovedFolderDeletesItsSnapshotSubtree) {
  std::ofstream(root_ + "/sub/x") << "x";
  (void)Pass();  // the new file under sub
  stdfs::remove_all(root_ + "/sub");
  auto tree = Pass();
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(changedtree::testutil::Flat(*tree, root_), (std::vector<std::string>{"sub/x:Delete", "sub:Delete"}));
  EXPECT_FALSE(snap_->GetFileByPath(ctx_, root_ + "/sub"));
  EXPECT_FALSE(snap_->GetFileByPath(ctx_, root_ + "/sub/x"));
}

}  // namespace
}  // namespace sylvane::eventhandler
