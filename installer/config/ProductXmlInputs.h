#pragma once
// What the product description file needs to know beyond the configuration: the state of the
// desktop-application manager, the workflow, the products and feature data, and the context. The
// application context supplies an implementation.
#include <string>
#include <vector>

class ProductXmlInputs {
public:
    virtual ~ProductXmlInputs() = default;

    // QWDManager::isProductInfoXMLPassed: a product description was already passed to a launch.
    virtual bool isProductInfoXMLPassed() const = 0;
    // The workflow's current state is LAUNCH_QWD.
    virtual bool isWorkflowInLaunchQwd() const = 0;
    // The workflow's current state is LAUNCH_ODS.
    virtual bool isWorkflowInLaunchOds() const = 0;
    // The products data says the translated-application dialog is to be skipped.
    virtual bool shouldSkipTranslatedAppDialog() const = 0;
    // The feature data's reference product list, in its order.
    virtual std::vector<std::string> getRefProductList() const = 0;
    // The context's isUpdate: the desktop application or its common folder existed at start.
    virtual bool isUpdate() const = 0;
};
