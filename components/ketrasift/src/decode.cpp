// Decoders of a USER_INFO note's payload: an XML document, a tagged record
// stream, or plain NUL-terminated pairs. Pairs decoded before a problem stay
// in the array; every problem ends the note.
#include "decode.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <string>
#include <string_view>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "vx/cursor.h"

namespace {

constexpr uint8_t kEncodedTag[10] = {0x82, 0x00, 0x00, 0x01, 0xA5, 'S', 'C', 'E', 'F', 'D'};
constexpr uint8_t kRecordMarker[4] = {0x83, 0x00, 0x02, 0x02};
constexpr uint8_t kKeyTerminator = 0x03;
constexpr char kXmlPrefix[] = "<?xml version=\"1.0\"";
constexpr size_t kXmlPrefixSize = sizeof(kXmlPrefix) - 1;
constexpr size_t kMaxPlainString = 1023;

// libxml2 nests elements at most 256 deep and entities at most 40, so only a
// malformed tree (an entity that reaches itself) goes deeper than this.
constexpr size_t kMaxXmlDepth = 1024;
bool bytes_at(const vxi::Cursor &note, size_t offset, std::span<const uint8_t> want)
{
	vxi::Cursor at;
	return note.slice(offset, want.size(), at) && memcmp(at.data(), want.data(), want.size()) == 0;
}

// The n bytes at offset, which the caller has checked lie inside the note.
std::string_view view_at(const vxi::Cursor &note, size_t offset, size_t n)
{
	vxi::Cursor at;
	if (n == 0 || !note.slice(offset, n, at))
		return "";
	return std::string_view(reinterpret_cast<const char *>(at.data()), at.size());
}

// The string at offset up to its NUL; one that reaches the end of the note
// without a NUL ends there, and one that starts at the end is empty.
std::string_view string_at(const vxi::Cursor &note, size_t offset)
{
	if (offset >= note.size())
		return "";
	std::string_view rest = view_at(note, offset, note.size() - offset);
	size_t nul = rest.find('\0');
	return nul == std::string_view::npos ? rest : rest.substr(0, nul);
}

void add_to(json_object *array, json_object *item)
{
	if (json_object_array_add(array, item) != 0)
		json_object_put(item);
}

// A string that cannot be made is left out of the pair.
void add_string(json_object *pair, std::string_view bytes)
{
	json_object *s = json_object_new_string_len(bytes.data(), static_cast<int>(bytes.size()));
	if (s != nullptr)
		add_to(pair, s);
}

// A pair array with room for its two strings: json-c's default room for 32
// would make most of a large note's memory.
json_object *pair_array()
{
	return json_object_new_array_ext(2);
}

json_object *new_pair()
{
	json_object *pair = pair_array();
	if (pair == nullptr)
		fputs("error: unable to allocate JSON array.\n", stderr);
	return pair;
}

// ---- encoded form ----

bool decode_len(const vxi::Cursor &note, size_t &cursor, uint8_t &length)
{
	length = 0;
	uint8_t b;
	if (!note.peek_at(cursor, b)) {
		fputs("warning: unexpected end of data in decode_len.\n", stderr);
		return false;
	}
	if (b >= 0xA0 && b <= 0xBF) {
		length = b - 0xA0;
		cursor += 1;
		return true;
	}
	if (b == 0xD9) {
		if (!note.peek_at(cursor + 1, length))
			return false;
		cursor += 2;
		return true;
	}
	fprintf(stderr, "warning: unexpected length encoding (%02x).\n", b);
	return false;
}

// One record at *record; false ends the note. On success *record is the
// offset just past the value.
bool decode_record(const vxi::Cursor &note, size_t &record, json_object *array)
{
	const size_t size = note.size();
	if (!bytes_at(note, record, kRecordMarker))
		return false;
	size_t p = record + sizeof(kRecordMarker);
	uint8_t key_len;
	if (!decode_len(note, p, key_len))
		return false;
	if (p + key_len >= size) {
		fputs("warning: unexpected end of data decoding key.\n", stderr);
		return false;
	}
	uint8_t terminator = 0;
	(void)note.peek_at(p + key_len, terminator);
	if (terminator != kKeyTerminator) {
		fprintf(stderr, "warning: expected key string terminator, got %02X\n", terminator);
		return false;
	}
	std::string_view key = view_at(note, p, key_len);
	p += key_len + 1;
	uint8_t value_len;
	if (!decode_len(note, p, value_len))
		return false;
	if (p + value_len > size) {
		fputs("warning: unexpected end of data decoding value.\n", stderr);
		return false;
	}
	json_object *pair = new_pair();
	if (pair == nullptr)
		return false;
	add_string(pair, key);
	add_string(pair, view_at(note, p, value_len));
	add_to(array, pair);
	record = p + value_len;
	return true;
}

void decode_encoded(const vxi::Cursor &note, const ks_layout &layout, json_object *array)
{
	if (note.size() < layout.first_record + sizeof(kRecordMarker))
		return;
	size_t record = layout.first_record;
	while (decode_record(note, record, array)) {
		if (record + sizeof(kRecordMarker) > note.size())
			return;
	}
}

// ---- plain form ----

void decode_plain(const vxi::Cursor &note, const ks_layout &layout, json_object *array)
{
	const size_t size = note.size();
	if (size <= layout.header)
		return;
	size_t offset = layout.header;
	for (;;) {
		json_object *pair = new_pair();
		if (pair == nullptr)
			return;
		std::string_view key = string_at(note, offset);
		bool key_ok = !key.empty() && key.size() <= kMaxPlainString;
		if (key_ok)
			add_string(pair, key);
		size_t value_at = offset + key.size() + 1;
		if (value_at > size) {
			json_object_put(pair);
			return;
		}
		std::string_view value = string_at(note, value_at);
		if (key_ok && value.size() <= kMaxPlainString) {
			add_string(pair, value);
			add_to(array, pair);
		} else {
			json_object_put(pair);
		}
		offset = value_at + value.size() + 1;
		if (offset >= size)
			return;
	}
}

// ---- XML form ----

// The walk's work is bounded by the payload's size: entity references
// repeat an entity's content and a deep path repeats long names in every
// key below it, so a small document could otherwise make gigabytes of
// pairs. Every byte the walk copies is charged once: a pair's key and text
// with its JSON punctuation and objects, an element name added to the
// path, a text left out. A document without entity references has at most
// one pair per 5 payload bytes and copies no more names and skipped texts
// than it holds, so one whose output stays within kXmlOutputPerByte times
// its size and under kXmlOutputCap always decodes whole.
constexpr size_t kXmlOutputPerByte = 256;
constexpr size_t kXmlOutputCap = size_t(1) << 30;
constexpr size_t kXmlPairCost = 64; // the pair's JSON objects and punctuation
constexpr size_t kXmlWalkPerByte = 16; // pairs' objects, names, skipped texts
constexpr size_t kXmlWorkFloor = size_t(1) << 20;

size_t xml_budget(size_t payload)
{
	return std::min(kXmlOutputPerByte * payload, kXmlOutputCap) + kXmlWalkPerByte * payload + kXmlWorkFloor;
}

struct XmlWalk {
	std::string path;      // dotted element names from the root element down
	bool prefixed = false; // false above the root element: no prefix yet
	size_t depth = 0;
	size_t budget = 0; // work left

	// Once the budget is overdrawn the whole walk stops.
	bool spend(size_t cost)
	{
		if (cost > budget) {
			budget = 0;
			return false;
		}
		budget -= cost;
		return true;
	}
};

bool add_xml_pair(json_object *array, std::string_view label, const xmlChar *content)
{
	json_object *pair = pair_array();
	if (pair == nullptr)
		return false;
	json_object *key = json_object_new_string_len(label.data(), static_cast<int>(label.size()));
	json_object *value = json_object_new_string(reinterpret_cast<const char *>(content));
	if (key == nullptr || value == nullptr) {
		json_object_put(key);
		json_object_put(value);
		json_object_put(pair);
		return false;
	}
	add_to(pair, key);
	add_to(pair, value);
	add_to(array, pair);
	return true;
}

bool xml_text(json_object *array, xmlNode *node, XmlWalk &walk)
{
	xmlChar *content = xmlNodeGetContent(node);
	std::string_view label = walk.prefixed ? std::string_view(walk.path) : "unknown";
	bool wanted = content != nullptr && content[0] != '\n';
	size_t cost = content != nullptr ? strlen(reinterpret_cast<const char *>(content)) : 0;
	if (wanted)
		cost += label.size() + kXmlPairCost;
	bool ok = walk.spend(cost) && (!wanted || add_xml_pair(array, label, content));
	xmlFree(content);
	return ok;
}

bool user_info_from_xml(json_object *array, xmlNode *node, XmlWalk &walk);

// The children of node one level down, keyed by the path with the node's
// name added; the path is as it was afterwards.
bool xml_children(json_object *array, xmlNode *node, XmlWalk &walk)
{
	std::string_view name = node->name != nullptr ? reinterpret_cast<const char *>(node->name) : "";
	if (!walk.spend(name.size() + 1))
		return false;
	const size_t length = walk.path.size();
	const bool prefixed = walk.prefixed;
	try {
		if (prefixed)
			walk.path += '.';
		walk.path += name;
	} catch (const std::bad_alloc &) {
		walk.budget = 0; // a key that cannot be made ends the walk
		return false;
	}
	walk.prefixed = true;
	(void)user_info_from_xml(array, node->children, walk);
	walk.path.resize(length);
	walk.prefixed = prefixed;
	return walk.budget != 0;
}

// Pairs of node, its following siblings and their descendants, keyed by the
// dotted path of names from the root element ("unknown" above it).
bool user_info_from_xml(json_object *array, xmlNode *node, XmlWalk &walk)
{
	if (node == nullptr)
		return true;
	if (walk.depth >= kMaxXmlDepth)
		return false;
	walk.depth++;
	bool ok = true;
	// An entity reference's child is the entity's declaration, whose
	// siblings are the rest of the DTD: only the declaration itself (and
	// so its content) belongs to the reference.
	for (xmlNode *n = node; n != nullptr && ok; n = n->type == XML_ENTITY_DECL ? nullptr : n->next) {
		ok = walk.spend(1);
		if (ok && n->type == XML_TEXT_NODE)
			ok = xml_text(array, n, walk);
		if (ok && n->children != nullptr)
			ok = xml_children(array, n, walk);
	}
	walk.depth--;
	return ok;
}

} // namespace

// Documents kept until the process ends: freeing a large one costs more than
// parsing it. Plain links, so leak checkers still find them at exit.
struct ks_kept_document {
	xmlDoc *doc;
	ks_kept_document *next;
} *ks_kept_documents;

namespace {

void release_document(xmlDoc *doc, ks_release release)
{
	if (release == ks_release::at_exit) {
		auto *kept = static_cast<ks_kept_document *>(malloc(sizeof(ks_kept_document)));
		if (kept != nullptr) {
			*kept = {doc, ks_kept_documents};
			ks_kept_documents = kept;
			return;
		}
	}
	xmlFreeDoc(doc);
	xmlCleanupParser();
}

void decode_xml(const vxi::Cursor &note, const ks_layout &layout, json_object *array, ks_release release)
{
	xmlCheckVersion(20913);
	std::string_view text = view_at(note, layout.header, note.size() - layout.header);
	// The parser takes an int length; a longer payload cannot be handed over
	// whole, and a cut one would be a different document.
	xmlDoc *doc = text.size() > INT_MAX ? nullptr : xmlRecoverMemory(text.data(), static_cast<int>(text.size()));
	if (doc == nullptr) {
		fputs("error: XML data is not well-formed.\n", stderr);
		return;
	}
	xmlNode *root = xmlDocGetRootElement(doc);
	if (root == nullptr) {
		fputs("error: root element not found.\n", stderr);
		xmlFreeDoc(doc);
		xmlCleanupParser();
		return;
	}
	XmlWalk walk;
	walk.budget = xml_budget(text.size());
	(void)user_info_from_xml(array, root, walk);
	release_document(doc, release);
}

} // namespace

void ks_decode_user_info(const uint8_t *data, size_t size, const ks_layout &layout, json_object *array,
    ks_release release)
{
	const vxi::Cursor note(data, size);
	if (note.size() < layout.header) {
		fputs("error: USER_INFO appears empty.\n", stderr);
		return;
	}
	// Exactly the prefix is not yet a document: at least one byte must follow.
	if (note.size() > layout.header + kXmlPrefixSize &&
	    bytes_at(note, layout.header, {reinterpret_cast<const uint8_t *>(kXmlPrefix), kXmlPrefixSize})) {
		decode_xml(note, layout, array, release);
		return;
	}
	if (bytes_at(note, layout.tag, kEncodedTag)) {
		decode_encoded(note, layout, array);
		return;
	}
	decode_plain(note, layout, array);
}
