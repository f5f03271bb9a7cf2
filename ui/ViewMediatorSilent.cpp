/*
 * Outgoing messages need a link that marks this process as the elevated child; incoming ones go
 * straight to the base class.
 */
#include "ui/ViewMediatorSilent.h"

#include "ui/WorkflowViewLink.h"

void ViewMediatorSilent::sendMessageToView(const std::string& name, const std::string& data) {
    WorkflowViewLink* link = workflowLink();
    if (link && link->isElevatedChild()) link->sendMessageToOtherViewMediator(name, data, false);
}

void ViewMediatorSilent::onMessageFromView(const std::string& name, const std::string& data) {
    processMessageFromView(name, data);
}
