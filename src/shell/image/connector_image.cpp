// The connector's whole executable image, carried inside the program: the
// build puts the file's bytes into a read-only section here (.incbin is
// fast for megabytes, where a generated array source is not).
#include "shell/shell.h"

#ifndef QM_CONNECTOR_IMAGE
#error "QM_CONNECTOR_IMAGE must name the connector's image file"
#endif

// PE/COFF's assembler knows no section stack: the block goes to .rdata and
// the code section is selected again after it.
#ifdef _WIN32
#define QM_IMAGE_SECTION_BEGIN ".section .rdata,\"dr\"\n"
#define QM_IMAGE_SECTION_END ".text\n"
#else
#define QM_IMAGE_SECTION_BEGIN ".pushsection .rodata\n"
#define QM_IMAGE_SECTION_END ".popsection\n"
#endif

__asm__(QM_IMAGE_SECTION_BEGIN
        ".balign 16\n"
        ".globl qm_connector_image_begin\n"
        "qm_connector_image_begin:\n"
        ".incbin \"" QM_CONNECTOR_IMAGE "\"\n"
        ".globl qm_connector_image_end\n"
        "qm_connector_image_end:\n"
        QM_IMAGE_SECTION_END);

extern "C" const unsigned char qm_connector_image_begin[];
extern "C" const unsigned char qm_connector_image_end[];

namespace qm::shell {

ByteView connector_image() {
    return {qm_connector_image_begin, static_cast<std::size_t>(qm_connector_image_end - qm_connector_image_begin)};
}

}  // namespace qm::shell
