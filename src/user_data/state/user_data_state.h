// user_data::state: the user-data library slot and pending read requests.
// Only the state object's type exists so far.
#pragma once

namespace corvane_zozi_lib::user_data::state {

class UserDataState {};

}  // namespace corvane_zozi_lib::user_data::state
