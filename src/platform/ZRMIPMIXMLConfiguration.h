// The optional retry settings file ZRMIPMIConfig.xml in the working directory.
#pragma once

#include <libxml/tree.h>

#include "base/ZRMString.h"

class IZRMIPMIConfiguration {
  public:
    virtual bool Initialize() = 0;
    virtual bool GetConfigInt(const char* name, int* value) = 0;
    virtual void SetConfigFile(const ZRMString& path) = 0;
    virtual ~IZRMIPMIConfiguration() = default;
    virtual bool FreeDocument() = 0;
};

class ZRMIPMIXMLConfig : public IZRMIPMIConfiguration {
  public:
    explicit ZRMIPMIXMLConfig(const ZRMString& path);
    ~ZRMIPMIXMLConfig() override;

    // The one configuration of the process, for "ZRMIPMIConfig.xml"; never freed.
    static ZRMIPMIXMLConfig& Instance();

    // Reads the file once per process; true once it was parsed.
    bool Initialize() override;
    // The value of the settings node's child element `name`, clamped to the
    // range that key allows.
    bool GetConfigInt(const char* name, int* value) override;
    void SetConfigFile(const ZRMString& path) override;
    bool FreeDocument() override;
    xmlNodePtr GetDefaultConfigNode();

  private:
    ZRMString m_path;
    bool m_initialized;
    xmlDocPtr m_document;
    xmlNodePtr m_defaultNode;
};
