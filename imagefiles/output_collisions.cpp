/*
 * Compares files by device and inode rather than by spelling. CheckOutputsApart takes the
 * identities of the inputs first, then walks the outputs in order and keeps each one that passes,
 * so that later outputs are compared with it. An output also carries a second key, its folder's
 * identity with the last component of its name, for files that have yet to be created.
 */
#include "output_collisions.h"

#include "file_handles.h"

#include <sys/stat.h>

namespace {

struct FileIdentity {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
};

FileIdentity IdentityOf(const std::string& name) {
  FileIdentity identity;
  struct stat info;
  // A stat that fails for whatever reason leaves exists false, and such an identity matches
  // nothing.
  if (stat(name.c_str(), &info) != 0) return identity;
  identity.exists = true;
  identity.device = info.st_dev;
  identity.inode = info.st_ino;
  return identity;
}

bool SameFile(const FileIdentity& a, const FileIdentity& b) {
  // Without the exists tests, two absent names would both carry device 0 and inode 0 and pass for
  // one file.
  return a.exists && b.exists && a.device == b.device && a.inode == b.inode;
}

// Where a name's entry lives: its folder's identity and its last component,
// which the replacing writer's rename takes.
struct FolderEntry {
  FileIdentity folder;
  std::string entry;
};

FolderEntry EntryOf(const std::string& name) {
  const std::size_t slash = name.rfind('/');
  return FolderEntry{IdentityOf(FolderOfName(name)), slash == std::string::npos ? name : name.substr(slash + 1)};
}

bool SameEntry(const FolderEntry& a, const FolderEntry& b) {
  return SameFile(a.folder, b.folder) && a.entry == b.entry;
}

}  // namespace

Failure CheckOutputsApart(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs) {
  std::vector<FileIdentity> inputIdentities;
  for (const std::string& input : inputs) inputIdentities.push_back(IdentityOf(input));
  std::vector<FileIdentity> outputIdentities;
  std::vector<FolderEntry> outputEntries;
  for (std::size_t o = 0; o < outputs.size(); ++o) {
    const FileIdentity identity = IdentityOf(outputs[o]);
    const FolderEntry entry = EntryOf(outputs[o]);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      if (SameFile(identity, inputIdentities[i])) return Failure{FileError::OutputIsInput, outputs[o], inputs[i]};
    }
    for (std::size_t earlier = 0; earlier < o; ++earlier) {
      // Two absent outputs can only be caught by the second test: "d/a" and "d/./a" have the same
      // folder inode and the same entry "a".
      if (SameFile(identity, outputIdentities[earlier]) || SameEntry(entry, outputEntries[earlier])) {
        return Failure{FileError::OutputTwice, outputs[o], outputs[earlier]};
      }
    }
    outputIdentities.push_back(identity);
    outputEntries.push_back(entry);
  }
  return Failure{};
}
