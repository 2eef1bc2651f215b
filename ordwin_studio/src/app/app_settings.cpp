/*
 * Lists for the reflection system the fields of the graphics, log console and whole-application
 * settings. The nested structs come before AppSettings, which holds them; each display name
 * follows the field it labels, so the two must move together.
 */
#include "app/app_settings.h"

#include "tarvo_core/reflection/attributes.h"

SR_BeginStruct(ordwin::studio::GraphicsSettings)
    SR_Field(view)
    SR_Field(clearColor)
SR_EndStruct()

SR_BeginStruct(ordwin::studio::LogConsoleSettings)
    SR_Field(focusOnError)
    SR_Attribute(RIdidive::Attribute_DisplayName("Focus on Error"))
    SR_Field(showVerbose)
    SR_Attribute(RIdidive::Attribute_DisplayName("Show Verbose"))
    SR_Field(showInfo)
    SR_Attribute(RIdidive::Attribute_DisplayName("Show Info"))
    SR_Field(showWarning)
    SR_Attribute(RIdidive::Attribute_DisplayName("Show Warnings"))
    SR_Field(showError)
    SR_Attribute(RIdidive::Attribute_DisplayName("Show Errors"))
SR_EndStruct()

SR_BeginStruct(ordwin::studio::AppSettings)
    SR_Field(graphics)
    SR_Field(logConsole)
    SR_Field(windowVisibility)
SR_EndStruct()
