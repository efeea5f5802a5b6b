// The one instantiation of the XMP Toolkit's client glue in the program.
#include "xmp/XmpToolkit.h"

#include "XMP.incl_cpp"
