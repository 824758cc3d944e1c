#include "tools/image/known_guids.h"

namespace pulsetrail {

const Guid FFS2_FILE_SYSTEM_GUID = GuidFromText("8C8CE578-8A3D-4F1C-9935-896185C32DD3");
const Guid FFS3_FILE_SYSTEM_GUID = GuidFromText("5473C07A-3DCB-4DCA-BD6F-1E9689E7349A");
// Generated once for this module; integrators refer to the PEIM by it.
const Guid PULSETRAIL_MODULE_GUID = GuidFromText("D9A5089A-0BB1-4F62-B976-971512537938");

}  // namespace pulsetrail
