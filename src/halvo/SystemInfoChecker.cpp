/*
 * Builds a small XML report in memory, with OpenCL asked for at run time and CUDA written as 0 in
 * every case, then puts it in place through a temporary file.
 */
#include "SystemInfoChecker.h"

#include <tinyxml.h>
#include <unistd.h>

#include <cstdio>

#include "SeamlessBlender/SeamlessBlender.h"
#include "llog.h"

int SystemInfoChecker::saveInfo(std::string path) {
  const bool opencl = vlq::SeamlessBlender::isOpenclAvailable();

  TiXmlDocument doc;
  // LinkEndChild hands the node over to its parent, which deletes it, so nothing here frees the
  // elements.
  doc.LinkEndChild(new TiXmlDeclaration("1.0", "utf-8", ""));
  auto* root = new TiXmlElement("systeminfo");
  doc.LinkEndChild(root);
  auto* cuda = new TiXmlElement("cuda");
  cuda->SetAttribute("available", 0);
  root->LinkEndChild(cuda);
  auto* openclNode = new TiXmlElement("opencl");
  openclNode->SetAttribute("available", opencl ? 1 : 0);
  root->LinkEndChild(openclNode);

  if (path.empty()) {
    LLOG(ERROR) << "system report path not set (use -d or --dst)";
    return -1;
  }
  // Written beside the target and renamed, so a failed write never leaves a
  // partial report behind.
  const std::string temp = path + ".tmp." + std::to_string(getpid());
  // The rename is tried only after a successful save; either failure removes the temporary file.
  if (!doc.SaveFile(temp) || std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    LLOG(ERROR) << "cannot write system report: " << path;
    return -1;
  }
  return 0;
}
