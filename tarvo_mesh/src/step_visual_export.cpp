/*
 * Sends a STEP path, export parameters and a list of outputs to the mesh helper as one request and
 * returns a status for each output.
 */
#include "mesh_cli_messages.h"
#include "tarvo_mesh/mesh_cli_client.h"
#include "tarvo_mesh/mesh_operations.h"

namespace tarvo::mesh {

bool ExportStepVisual(std::string_view stepPath, tarvo::Span<const VisualExportOutput> outputs,
                      const StepVisualExportParams& params, std::vector<VisualExportStatus>& statuses,
                      tarvo::Error& error) {
    // Cleared before any check, so an early failure cannot leave the caller with statuses from a
    // previous call.
    statuses.clear();
    if (!error.IsOK()) {
        return false;
    }
    if (outputs.size() == 0) {
        TARVO_SET_ERROR(error, messages::kNoOutputs);
        return false;
    }
    cli::PayloadWriter writer;
    writer.WriteByteArray(tarvo::Span<const char>(stepPath.data(), stepPath.size()));
    writer.WriteStepVisualExportParams(params);
    writer.WriteVisualExportOutputs(outputs);
    const std::vector<char> response = InvokeMeshCli(cli::GeometryOp::ExportStepVisual, writer.Bytes(), error);
    if (!error.IsOK()) {
        return false;
    }
    cli::PayloadReader reader(response.data(), response.size());
    // The count must match the outputs too. A failed read may have filled part of the list, hence
    // the second clear.
    if (!reader.ReadVisualExportStatuses(statuses) || !reader.AtEnd() || statuses.size() != outputs.size()) {
        statuses.clear();
        TARVO_SET_ERROR(error, messages::kMalformedExportResponse);
        return false;
    }
    return true;
}

} // namespace tarvo::mesh
