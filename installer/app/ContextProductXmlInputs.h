#pragma once
// The application context as the product description file sees it: the desktop-application
// manager, the workflow's state, the products and feature data and the context's update flag.
#include <memory>

class ApplicationContext;
class ProductXmlInputs;

std::unique_ptr<ProductXmlInputs> MakeContextProductXmlInputs(ApplicationContext& context);
