#include "EditorPage.h"
#include "../engine/VelloraProcessor.h"

vellora::web::BrowserOptions EditorPage::withPageFunctions (vellora::web::BrowserOptions browserOptions)
{
    return browserOptions;
}
