#pragma once

#import <LocalAuthentication/LAContext.h>
