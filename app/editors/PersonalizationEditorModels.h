#pragma once

#include <functional>
#include <memory>

#include "app/editors/PersonalizationManagementModel.h"
#include "modules/dictionary/DictionaryStore.h"
#include "modules/snippets/SnippetStore.h"

namespace quorvane {

using DictionaryEditorModel = PersonalizationManagementModel<DictionaryStore::Item>;
using SnippetEditorModel = PersonalizationManagementModel<SnippetStore::Item>;

// Open a store; called by a model's first load, on the main thread, and again by each later load
// until one succeeds.
using DictionaryStoreFactory = std::function<std::shared_ptr<DictionaryStore>()>;
using SnippetStoreFactory = std::function<std::shared_ptr<SnippetStore>()>;

// The stores at their default files.
std::shared_ptr<DictionaryStore> openDefaultDictionaryStore();
std::shared_ptr<SnippetStore> openDefaultSnippetStore();

// The editor models bound to their stores. Without a session a model gets one of its own. No
// store is opened and no file read here.
std::shared_ptr<DictionaryEditorModel> makeDictionaryEditorModel(
    platform::TaskEnvironment environment, std::shared_ptr<PersonalizationEditingSession> session,
    DictionaryStoreFactory store = openDefaultDictionaryStore);
std::shared_ptr<SnippetEditorModel> makeSnippetEditorModel(
    platform::TaskEnvironment environment, std::shared_ptr<PersonalizationEditingSession> session,
    SnippetStoreFactory store = openDefaultSnippetStore);

// What each search looks in: the preferred spelling and every alias, or the trigger and the
// replacement, joined by single spaces.
std::string dictionarySearchableText(const DictionaryStore::Item& item);
std::string snippetSearchableText(const SnippetStore::Item& item);

}  // namespace quorvane
