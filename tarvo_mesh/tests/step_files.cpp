/*
 * Builds simple solids with Open CASCADE's primitive makers and passes each to one shared writer,
 * which transfers the shape into a STEP model and then saves it at the given path. A step that
 * does not report done turns into false, so a caller can stop before reading the file.
 */
#include "step_files.h"

#include <BRepPrimAPI_MakeBox.hxx>
#include <BRepPrimAPI_MakeCylinder.hxx>
#include <BRep_Builder.hxx>
#include <IFSelect_ReturnStatus.hxx>
#include <Message.hxx>
#include <Message_Messenger.hxx>
#include <Message_PrinterOStream.hxx>
#include <STEPControl_Writer.hxx>
#include <TopoDS_Compound.hxx>
#include <gp_Pnt.hxx>

namespace tarvo::mesh::testing {

namespace {

bool Write(const std::string& path, const TopoDS_Shape& shape) {
    // The writer's statistics would fill the test log.
    Message::DefaultMessenger()->RemovePrinters(STANDARD_TYPE(Message_PrinterOStream));
    STEPControl_Writer writer;
    return writer.Transfer(shape, STEPControl_AsIs) == IFSelect_RetDone &&
           writer.Write(path.c_str()) == IFSelect_RetDone;
}

} // namespace

bool WriteStepBox(const std::string& path, double dx, double dy, double dz) {
    return Write(path, BRepPrimAPI_MakeBox(dx, dy, dz).Shape());
}

bool WriteStepCylinder(const std::string& path, double radius, double height) {
    return Write(path, BRepPrimAPI_MakeCylinder(radius, height).Shape());
}

bool WriteStepTouchingCubes(const std::string& path) {
    TopoDS_Compound both;
    BRep_Builder builder;
    builder.MakeCompound(both);
    builder.Add(both, BRepPrimAPI_MakeBox(10.0, 10.0, 10.0).Shape());
    // Starts where the first cube ends, so each solid brings its own face at x = 10; the compound
    // groups the two without merging them.
    builder.Add(both, BRepPrimAPI_MakeBox(gp_Pnt(10.0, 0.0, 0.0), 10.0, 10.0, 10.0).Shape());
    return Write(path, both);
}

} // namespace tarvo::mesh::testing
