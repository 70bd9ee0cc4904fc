// The configuration document reader: one downloaded "config.xml" into a
// zeroed AgentConfig, table by table (element path, field, kind, default).
#pragma once

#include "agent/portal/config.h"
#include "agent/runtime/xml_reader.h"

namespace kvl {

// The walk's one row: "QDAgent_Configuration", ended by
// Cfgenum_ReadConfigDocument.
extern const ElementHandler ConfigDocumentTable[1];

// Walks the document of `walk` (path "QDAgent_Configuration", context the
// AgentConfig to fill).
int WalkConfigDocument(XmlWalkContext* walk);
// Fills the record and sets its valid flag; 0.
int Cfgenum_ReadConfigDocument(XmlWalkContext* walk, const char* fullPath);
// Stores the session option reader's new record in config->sessionOptions.
void OnSessionOptionsRead(AgentConfig* config, SessionOptionsDescriptor* descriptor);

}  // namespace kvl
