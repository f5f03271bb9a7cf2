/*
 * Answers the product XML code's questions by reading the application context anew on each call.
 * Missing managers or data count as false or as an empty list, so the answers can be asked for
 * before those parts exist. The context must outlive the returned object.
 */
#include "installer/app/ContextProductXmlInputs.h"

#include "installer/app/ApplicationContext.h"
#include "installer/app/ContextServices.h"
#include "installer/config/ProductXmlInputs.h"
#include "installer/products/QWDManager.h"
#include "installer/workflow/WorkflowManager.h"

namespace {

class ContextProductXmlInputs : public ProductXmlInputs {
public:
    explicit ContextProductXmlInputs(ApplicationContext& context) : ctx_(context) {}

    bool isProductInfoXMLPassed() const override { return ctx_.qwdManager && ctx_.qwdManager->isProductInfoXMLPassed(); }
    bool isWorkflowInLaunchQwd() const override { return inState(LAUNCH_QWD); }
    bool isWorkflowInLaunchOds() const override { return inState(LAUNCH_ODS); }
    bool shouldSkipTranslatedAppDialog() const override {
        return ctx_.productsData && ctx_.productsData->isTranslationModeEnabled();
    }
    std::vector<std::string> getRefProductList() const override {
        return ctx_.featuresData ? ctx_.featuresData->refProductList : std::vector<std::string>{};
    }
    bool isUpdate() const override { return ctx_.isUpdate; }

private:
    // Without a workflow manager no state matches, so isWorkflowInLaunchQwd and
    // isWorkflowInLaunchOds are both false.
    bool inState(uint32_t state) const { return ctx_.workflowManager && ctx_.workflowManager->getState() == state; }

    ApplicationContext& ctx_;
};

}  // namespace

std::unique_ptr<ProductXmlInputs> MakeContextProductXmlInputs(ApplicationContext& context) {
    return std::make_unique<ContextProductXmlInputs>(context);
}
